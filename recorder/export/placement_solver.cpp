/*
 * Keeps a system of difference constraints as pieces of evidence, each owning one or more edges.
 * add_piece and bound record them, and bound also clears the adjacency index. index() rebuilds
 * that index lazily before contradiction() or search() reads it. contradiction() runs a
 * queue-driven Bellman-Ford with every node starting at distance 0 and returns the sorted,
 * distinct pieces on one negative cycle. search() gives shortest distances from one node along the
 * edges, or to it against them. Both skip edges of dropped or skipped pieces, which still stay in
 * the index.
 */
#include "recorder/export/placement_solver.h"

#include <algorithm>
#include <deque>

namespace recorder::exporter::placement_detail {

int DifferenceSystem::add_piece(int rank) {
  pieces_.push_back({rank, true});
  return static_cast<int>(pieces_.size()) - 1;
}

void DifferenceSystem::bound(int piece, Node from, Node to, std::int64_t most) {
  edges_.push_back({from, to, most, piece});
  // Once out_ is empty, index() no longer sees nodes_ + 1 offsets, so the next search rebuilds
  // both lists with this edge included.
  out_.clear();  // the adjacency is rebuilt on the next search
}

void DifferenceSystem::index() const {
  // out_ holds nodes_ + 1 offsets only after a full build, and add_node and bound clear it, so a
  // stale index is never reused.
  if (out_.size() == static_cast<std::size_t>(nodes_) + 1) return;
  // Edges by the node they leave (and, apart, by the node they reach), in CSR form.
  const auto n = static_cast<std::size_t>(nodes_);
  out_.assign(n + 1, 0);
  in_.assign(n + 1, 0);
  for (const Edge& e : edges_) {
    // Counting at slot node + 1 lets the prefix sum below turn counts into start offsets: two
    // edges leaving node 0 and one leaving node 1 give [0,2,1], which becomes [0,2,3].
    ++out_[static_cast<std::size_t>(e.from) + 1];
    ++in_[static_cast<std::size_t>(e.to) + 1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    out_[i + 1] += out_[i];
    in_[i + 1] += in_[i];
  }
  out_edges_.assign(edges_.size(), 0);
  in_edges_.assign(edges_.size(), 0);
  // Each node gets its own write cursor, starting at its first offset, so each edge lands inside
  // its node's range.
  std::vector<std::size_t> o(out_.begin(), out_.end() - 1), i(in_.begin(), in_.end() - 1);
  for (std::size_t k = 0; k < edges_.size(); ++k) {
    out_edges_[o[static_cast<std::size_t>(edges_[k].from)]++] = k;
    in_edges_[i[static_cast<std::size_t>(edges_[k].to)]++] = k;
  }
}

std::optional<std::vector<int>> DifferenceSystem::contradiction() const {
  // A queue-driven Bellman-Ford from a virtual source joined to every
  // node: a shortest path of as many edges as there are nodes runs
  // through a negative cycle.
  index();
  const auto n = static_cast<std::size_t>(nodes_);
  std::vector<std::int64_t> dist(n, 0);
  std::vector<int> via(n, -1);
  std::vector<std::size_t> edges_on_path(n, 0);
  std::vector<bool> queued(n, true);
  std::deque<std::size_t> queue;
  for (std::size_t v = 0; v < n; ++v) queue.push_back(v);
  std::optional<std::size_t> looped;
  while (!queue.empty() && !looped) {
    const std::size_t a = queue.front();
    queue.pop_front();
    queued[a] = false;
    for (std::size_t k = out_[a]; k < out_[a + 1]; ++k) {
      const Edge& e = edges_[out_edges_[k]];
      if (!usable(e, nullptr)) continue;
      const auto b = static_cast<std::size_t>(e.to);
      if (dist[a] + e.most >= dist[b]) continue;
      dist[b] = dist[a] + e.most;
      via[b] = static_cast<int>(out_edges_[k]);
      edges_on_path[b] = edges_on_path[a] + 1;
      // A path of n edges visits n + 1 nodes, so some node repeats on it and the repeat closes a
      // negative cycle.
      if (edges_on_path[b] >= n) {
        looped = b;
        break;
      }
      if (!queued[b]) {
        queued[b] = true;
        queue.push_back(b);
      }
    }
  }
  if (!looped) return std::nullopt;
  // Walk back n steps to land inside the cycle, then around it once.
  std::size_t at = *looped;
  // Following predecessor edges n times from the looped node is enough to land on a node inside
  // the cycle.
  for (std::size_t i = 0; i < n; ++i) at = static_cast<std::size_t>(edges_[static_cast<std::size_t>(via[at])].from);
  std::vector<int> pieces;
  const std::size_t start = at;
  do {
    const Edge& e = edges_[static_cast<std::size_t>(via[at])];
    pieces.push_back(e.piece);
    at = static_cast<std::size_t>(e.from);
  } while (at != start);
  // One piece may give several edges of the same cycle (between adds two), so duplicate ids are
  // removed.
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

std::vector<std::int64_t> DifferenceSystem::search(Node source, bool forward, const std::vector<bool>* skip) const {
  index();
  const auto n = static_cast<std::size_t>(nodes_);
  std::vector<std::int64_t> dist(n, kUnbounded);
  std::vector<bool> queued(n, false);
  std::deque<std::size_t> queue;
  dist[static_cast<std::size_t>(source)] = 0;
  queue.push_back(static_cast<std::size_t>(source));
  queued[static_cast<std::size_t>(source)] = true;
  // Backward search reads the in-lists and moves to e.from, which gives each node's distance to
  // the source.
  const auto& offsets = forward ? out_ : in_;
  const auto& list = forward ? out_edges_ : in_edges_;
  while (!queue.empty()) {
    const std::size_t a = queue.front();
    queue.pop_front();
    queued[a] = false;
    for (std::size_t k = offsets[a]; k < offsets[a + 1]; ++k) {
      const Edge& e = edges_[list[k]];
      if (!usable(e, skip)) continue;
      const auto b = static_cast<std::size_t>(forward ? e.to : e.from);
      // Only reached nodes are ever queued, so dist[a] is already finite when it is extended here.
      if (dist[a] + e.most >= dist[b]) continue;
      dist[b] = dist[a] + e.most;
      if (!queued[b]) {
        queued[b] = true;
        queue.push_back(b);
      }
    }
  }
  return dist;
}

}  // namespace recorder::exporter::placement_detail
