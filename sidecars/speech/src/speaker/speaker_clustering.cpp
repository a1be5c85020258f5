/*
 * Groups voice vectors into speakers. cluster_speakers scales each vector to unit length, has
 * dendrogram build the complete merge tree, then replays the merges from closest to farthest into
 * a parent table until its stopping rule holds; the roots left in that table become the labels.
 * cluster_centroids takes such labels and gives each one a mean direction that can be compared
 * with cosine_similarity.
 */
#include "speaker/speaker_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace speech::speaker::diarization {
namespace {

// A zero vector, or one whose sum of squares is not finite, comes back as zeros of the same
// length, so no NaN reaches the distances.
std::vector<float> unit(std::span<const float> v) {
  double squares = 0.0;
  for (float x : v) squares += double(x) * double(x);
  std::vector<float> out(v.begin(), v.end());
  if (squares <= 0.0 || !std::isfinite(squares)) {
    std::ranges::fill(out, 0.0F);
    return out;
  }
  const double scale = 1.0 / std::sqrt(squares);
  for (float& x : out) x = float(double(x) * scale);
  return out;
}

// Pairwise distances of the active clusters, upper triangle only.
class DistanceMatrix {
 public:
  explicit DistanceMatrix(std::size_t n) : n_(n), values_(n * (n - 1) / 2) {}
  double& at(std::size_t i, std::size_t j) {
    if (i > j) std::swap(i, j);
    // Row i starts after the i longer rows above it. With n = 4, the pair (1, 3) lands at 4 - 1 +
    // 1 = 4, the fifth of six values. The diagonal has no slot, so i and j must differ.
    return values_[i * n_ - i * (i + 1) / 2 + (j - i - 1)];
  }

 private:
  std::size_t n_;
  std::vector<double> values_;
};

struct Merge {
  std::size_t a = 0, b = 0;
  double distance = 0;
};

// The full dendrogram by the nearest-neighbour chain, in quadratic time: average linkage is
// reducible, so the merges it finds are the same as the greedy closest-pair order once sorted.
std::vector<Merge> dendrogram(const std::vector<std::vector<float>>& units) {
  const std::size_t n = units.size();
  DistanceMatrix d(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) d.at(i, j) = 1.0 - double(cosine_similarity(units[i], units[j]));
  std::vector<bool> active(n, true);
  std::vector<std::size_t> size(n, 1);
  std::vector<std::size_t> chain;
  std::vector<Merge> merges;
  std::size_t remaining = n;
  while (remaining > 1) {
    if (chain.empty())
      for (std::size_t i = 0; i < n; ++i)
        if (active[i]) {
          chain.push_back(i);
          break;
        }
    const std::size_t a = chain.back();
    const bool has_previous = chain.size() >= 2;
    // The search starts from the previous chain element and needs a strictly smaller distance to
    // leave it, so a tie counts as a mutual pair and the chain cannot circle among equals.
    std::size_t nearest = has_previous ? chain[chain.size() - 2] : n;
    double best = has_previous ? d.at(a, nearest) : INFINITY;
    for (std::size_t k = 0; k < n; ++k)
      if (active[k] && k != a && d.at(a, k) < best) {
        best = d.at(a, k);
        nearest = k;
      }
    if (has_previous && nearest == chain[chain.size() - 2]) {
      chain.pop_back();
      chain.pop_back();
      const std::size_t keep = std::min(a, nearest), gone = std::max(a, nearest);
      merges.push_back({keep, gone, best});
      // The average is weighted by member count: clusters of 2 and 1 members at 0.3 and 0.6 from k
      // give (2 * 0.3 + 1 * 0.6) / 3 = 0.4. This has to run before size[keep] grows.
      for (std::size_t k = 0; k < n; ++k)
        if (active[k] && k != keep && k != gone)
          d.at(keep, k) = (double(size[keep]) * d.at(keep, k) + double(size[gone]) * d.at(gone, k)) /
                          double(size[keep] + size[gone]);
      size[keep] += size[gone];
      active[gone] = false;
      --remaining;
    } else {
      chain.push_back(nearest);
    }
  }
  std::ranges::stable_sort(merges, {}, &Merge::distance);
  return merges;
}

std::size_t root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  double dot = 0.0, aa = 0.0, bb = 0.0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    dot += double(a[i]) * double(b[i]);
    aa += double(a[i]) * double(a[i]);
    bb += double(b[i]) * double(b[i]);
  }
  if (aa <= 0.0 || bb <= 0.0) return 0.0F;
  return float(dot / std::sqrt(aa * bb));
}

std::vector<int> cluster_speakers(std::span<const std::vector<float>> vectors, const ClusteringParameters& parameters) {
  const std::size_t n = vectors.size();
  if (n == 0) return {};
  std::vector<std::vector<float>> units;
  units.reserve(n);
  for (const auto& v : vectors) units.push_back(unit(v));
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::size_t clusters = n;
  const auto most = std::size_t(std::max(1, parameters.max_clusters));
  for (const Merge& m : dendrogram(units)) {
    // Both conditions must hold to stop, so the cluster limit overrides the threshold. With 4
    // vectors, threshold 0.5, limit 2 and merges at 0.2, 0.6 and 0.7, the first two are made, the
    // second only because 3 clusters are too many, and the third is not.
    if (m.distance > parameters.distance_threshold && clusters <= most) break;
    const std::size_t ra = root(parent, m.a), rb = root(parent, m.b);
    if (ra == rb) continue;
    parent[std::max(ra, rb)] = std::min(ra, rb);
    --clusters;
  }
  std::vector<int> labels(n, -1);
  std::vector<int> label_of_root(n, -1);
  int next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = root(parent, i);
    if (label_of_root[r] < 0) label_of_root[r] = next++;
    labels[i] = label_of_root[r];
  }
  return labels;
}

std::vector<std::vector<float>> cluster_centroids(std::span<const std::vector<float>> vectors,
                                                  std::span<const int> labels, int clusters) {
  std::vector<std::vector<double>> sums(std::size_t(std::max(0, clusters)));
  for (std::size_t i = 0; i < vectors.size() && i < labels.size(); ++i) {
    if (labels[i] < 0 || labels[i] >= clusters) continue;
    // Members are scaled before they are added, so a vector's length gives it no extra weight.
    const auto u = unit(vectors[i]);
    auto& sum = sums[std::size_t(labels[i])];
    if (sum.size() < u.size()) sum.resize(u.size(), 0.0);
    for (std::size_t k = 0; k < u.size(); ++k) sum[k] += u[k];
  }
  std::vector<std::vector<float>> out;
  // The sums are not divided by the member count because unit rescales them anyway. A label
  // without members gives an empty row, which cosine_similarity scores as 0.
  for (const auto& sum : sums) {
    std::vector<float> mean(sum.begin(), sum.end());
    out.push_back(unit(mean));
  }
  return out;
}

}  // namespace speech::speaker::diarization
