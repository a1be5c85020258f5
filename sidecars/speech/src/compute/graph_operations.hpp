// What a ggml graph computes, counted from its nodes' shapes without computing it: the multiply-adds
// of its matrix products and convolutions (two operations each), split by the unit that runs them,
// and one operation per value every other arithmetic node writes. A product with quantized weights
// (q8_0, the k-quants) runs on the processor's int8 dot sums; one in f32, f16 or bf16 on its
// floating-point multiply-adds. Copies and views (reshapes, permutes, padding, gathers, im2col's
// unfolding) compute nothing and count nothing.
//
// A custom operation's count is its maker's to give (`CustomCount`): ggml knows only its shape,
// and without one each value it writes counts as an arithmetic one.
//
// Thread safety: pure functions of the graph, which must not change meanwhile.
#pragma once

#include <functional>
#include <optional>

struct ggml_cgraph;
struct ggml_tensor;

namespace speech::compute {

struct GraphOperations {
  double int8 = 0;         // products' operations on quantized weights
  double fp32 = 0;         // products' operations in floating point
  double elementwise = 0;  // one a value written by every other arithmetic node

  double products() const { return int8 + fp32; }
  GraphOperations& operator+=(const GraphOperations& other) {
    int8 += other.int8;
    fp32 += other.fp32;
    elementwise += other.elementwise;
    return *this;
  }
  friend GraphOperations operator+(GraphOperations ops, const GraphOperations& other) { return ops += other; }
  friend GraphOperations operator*(GraphOperations ops, double times) {
    ops.int8 *= times;
    ops.fp32 *= times;
    ops.elementwise *= times;
    return ops;
  }
};

// A custom node's operations, or none to count it as arithmetic on each value it writes.
using CustomCount = std::function<std::optional<GraphOperations>(const ggml_tensor& node)>;

// The operations of one node.
GraphOperations node_operations(const ggml_tensor& node, const CustomCount& custom = {});

// The sum over the graph's nodes.
GraphOperations graph_operations(ggml_cgraph* graph, const CustomCount& custom = {});

}  // namespace speech::compute
