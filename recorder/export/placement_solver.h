#pragma once
// A system of difference constraints: each says x_to - x_from <= most.
// Every piece of evidence is one or a few such constraints, dropped
// together. The largest value of each variable is its shortest-path
// distance from the origin, the smallest minus the distance back; both at
// once are a solution. A negative cycle is evidence that contradicts
// itself, and its edges are exactly the pieces that disagree.
//
// Sizes are small (a few hundred variables), so Bellman-Ford does.
#include <cstdint>
#include <optional>
#include <vector>

namespace recorder::exporter::placement_detail {

class DifferenceSystem {
 public:
  using Node = int;
  static constexpr Node kOrigin = 0;
  static constexpr std::int64_t kUnbounded = INT64_MAX / 4;

  DifferenceSystem() : nodes_(1) {}

  Node add_node() {
    out_.clear();
    return nodes_++;
  }
  int nodes() const { return nodes_; }

  // A piece of evidence with its rank (lower: more trusted; rank 0 never
  // gives way). Returns its id.
  int add_piece(int rank);
  // x_to - x_from <= most, as part of `piece`.
  void bound(int piece, Node from, Node to, std::int64_t most);
  // lo <= x_to - x_from <= hi.
  void between(int piece, Node from, Node to, std::int64_t lo, std::int64_t hi) {
    bound(piece, from, to, hi);
    bound(piece, to, from, -lo);
  }

  void drop(int piece) { pieces_[static_cast<std::size_t>(piece)].active = false; }
  void restore(int piece) { pieces_[static_cast<std::size_t>(piece)].active = true; }
  bool active(int piece) const { return pieces_[static_cast<std::size_t>(piece)].active; }
  int rank(int piece) const { return pieces_[static_cast<std::size_t>(piece)].rank; }

  // The pieces on one contradiction, or nothing when the active pieces agree.
  std::optional<std::vector<int>> contradiction() const;

  // Shortest distances from `from` over the active pieces (kUnbounded where
  // none reaches); the active pieces must agree. With `skip`, pieces for
  // which it returns true are left out.
  std::vector<std::int64_t> distances_from(Node from, const std::vector<bool>* skip = nullptr) const {
    return search(from, true, skip);
  }
  // Shortest distances from every node to `to`.
  std::vector<std::int64_t> distances_to(Node to, const std::vector<bool>* skip = nullptr) const {
    return search(to, false, skip);
  }

  // The largest and smallest value of x_node - x_origin.
  std::int64_t most(Node node) const { return distances_from(kOrigin)[static_cast<std::size_t>(node)]; }
  std::int64_t least(Node node) const {
    const std::int64_t d = distances_to(kOrigin)[static_cast<std::size_t>(node)];
    return d >= kUnbounded ? -kUnbounded : -d;
  }

 private:
  struct Edge {
    Node from, to;
    std::int64_t most;
    int piece;
  };
  struct Piece {
    int rank = 0;
    bool active = true;
  };

  // Shortest distances over active pieces, from `source` along the edges
  // (forward) or to it against them.
  std::vector<std::int64_t> search(Node source, bool forward, const std::vector<bool>* skip) const;
  // The edges by the node they leave and by the node they reach.
  void index() const;

  bool usable(const Edge& e, const std::vector<bool>* skip) const {
    return pieces_[static_cast<std::size_t>(e.piece)].active &&
           (skip == nullptr || !(*skip)[static_cast<std::size_t>(e.piece)]);
  }

  int nodes_;
  std::vector<Edge> edges_;
  std::vector<Piece> pieces_;
  mutable std::vector<std::size_t> out_, in_, out_edges_, in_edges_;
};

}  // namespace recorder::exporter::placement_detail
