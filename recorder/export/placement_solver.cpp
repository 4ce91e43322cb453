#include "recorder/export/placement_solver.h"

#include <algorithm>
#include <set>

namespace recorder::exporter::placement_detail {

int DifferenceSystem::add_piece(int rank) {
  pieces_.push_back({rank, true});
  return static_cast<int>(pieces_.size()) - 1;
}

void DifferenceSystem::bound(int piece, Node from, Node to, std::int64_t most) {
  edges_.push_back({from, to, most, piece});
}

std::optional<std::vector<int>> DifferenceSystem::contradiction() const {
  // Bellman-Ford from a virtual source joined to every node: a relaxation
  // in the last round lies on, or leads from, a negative cycle.
  const auto n = static_cast<std::size_t>(nodes_);
  std::vector<std::int64_t> dist(n, 0);
  std::vector<int> via(n, -1);  // the edge that last lowered each node
  int changed = -1;
  for (std::size_t round = 0; round < n; ++round) {
    changed = -1;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      const Edge& e = edges_[i];
      if (!usable(e, nullptr)) continue;
      const auto from = static_cast<std::size_t>(e.from);
      const auto to = static_cast<std::size_t>(e.to);
      if (dist[from] + e.most < dist[to]) {
        dist[to] = dist[from] + e.most;
        via[to] = static_cast<int>(i);
        changed = e.to;
      }
    }
    if (changed < 0) return std::nullopt;
  }
  // Walk back n steps to land inside the cycle, then around it once.
  auto at = static_cast<std::size_t>(changed);
  for (std::size_t i = 0; i < n; ++i) at = static_cast<std::size_t>(edges_[static_cast<std::size_t>(via[at])].from);
  std::vector<int> pieces;
  const std::size_t start = at;
  do {
    const Edge& e = edges_[static_cast<std::size_t>(via[at])];
    pieces.push_back(e.piece);
    at = static_cast<std::size_t>(e.from);
  } while (at != start);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

std::vector<int> DifferenceSystem::resolve() {
  std::vector<int> dropped;
  while (const auto cycle = contradiction()) {
    int worst = -1;
    for (const int piece : *cycle) {
      if (rank(piece) == 0) continue;
      if (worst < 0 || rank(piece) > rank(worst) || (rank(piece) == rank(worst) && piece > worst)) worst = piece;
    }
    if (worst < 0) break;
    drop(worst);
    dropped.push_back(worst);
  }
  return dropped;
}

std::vector<std::int64_t> DifferenceSystem::distances_from(Node from, const std::vector<bool>* skip) const {
  const auto n = static_cast<std::size_t>(nodes_);
  std::vector<std::int64_t> dist(n, kUnbounded);
  dist[static_cast<std::size_t>(from)] = 0;
  for (std::size_t round = 0; round < n; ++round) {
    bool changed = false;
    for (const Edge& e : edges_) {
      if (!usable(e, skip)) continue;
      const auto a = static_cast<std::size_t>(e.from);
      const auto b = static_cast<std::size_t>(e.to);
      if (dist[a] >= kUnbounded) continue;
      if (dist[a] + e.most < dist[b]) {
        dist[b] = dist[a] + e.most;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return dist;
}

std::vector<std::int64_t> DifferenceSystem::distances_to(Node to, const std::vector<bool>* skip) const {
  const auto n = static_cast<std::size_t>(nodes_);
  std::vector<std::int64_t> dist(n, kUnbounded);
  dist[static_cast<std::size_t>(to)] = 0;
  for (std::size_t round = 0; round < n; ++round) {
    bool changed = false;
    for (const Edge& e : edges_) {
      if (!usable(e, skip)) continue;
      const auto a = static_cast<std::size_t>(e.from);
      const auto b = static_cast<std::size_t>(e.to);
      if (dist[b] >= kUnbounded) continue;
      if (dist[b] + e.most < dist[a]) {
        dist[a] = dist[b] + e.most;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return dist;
}

}  // namespace recorder::exporter::placement_detail
