// Agglomerative clustering of speaker vectors: cosine distance (1 − cosine similarity), average
// linkage, merged until the closest two clusters are farther apart than a threshold and at most
// a given number of clusters remain. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace speech::speaker::diarization {

struct ClusteringParameters {
  double distance_threshold = 0.0;  // clusters closer than this (1 − cosine) are merged
  int max_clusters = 1;
};

// One label per vector, 0 to k − 1, numbered in the order their first member appears. Vectors need
// not be normalised; a zero vector is at distance 1 from everything.
std::vector<int> cluster_speakers(std::span<const std::vector<float>> vectors, const ClusteringParameters& parameters);

// The unit-length mean direction of each label's members (a label with no usable direction gives
// zeros), `clusters` rows.
std::vector<std::vector<float>> cluster_centroids(std::span<const std::vector<float>> vectors,
                                                  std::span<const int> labels, int clusters);

// Cosine similarity; 0 when either vector is zero.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace speech::speaker::diarization
