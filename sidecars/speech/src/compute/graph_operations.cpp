#include "compute/graph_operations.hpp"

#include "ggml.h"

namespace speech::compute {
namespace {

double values(const ggml_tensor& t) { return double(ggml_nelements(&t)); }

// Two operations a multiply-add, on the unit the weights' type runs on.
GraphOperations product(double multiply_adds, ggml_type weights) {
  GraphOperations ops;
  (ggml_is_quantized(weights) ? ops.int8 : ops.fp32) = 2 * multiply_adds;
  return ops;
}

// Nodes that only move, gather or reinterpret values.
bool moves_only(ggml_op op) {
  switch (op) {
    case GGML_OP_NONE:
    case GGML_OP_DUP:
    case GGML_OP_CPY:
    case GGML_OP_CONT:
    case GGML_OP_RESHAPE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE:
    case GGML_OP_GET_ROWS:
    case GGML_OP_SET_ROWS:
    case GGML_OP_SET:
    case GGML_OP_CONCAT:
    case GGML_OP_REPEAT:
    case GGML_OP_PAD:
    case GGML_OP_PAD_REFLECT_1D:
    case GGML_OP_ROLL:
    case GGML_OP_IM2COL:
    case GGML_OP_IM2COL_3D:
    case GGML_OP_WIN_PART:
    case GGML_OP_WIN_UNPART:
      return true;
    default:
      return false;
  }
}

}  // namespace

GraphOperations node_operations(const ggml_tensor& node, const CustomCount& custom) {
  const ggml_tensor* a = node.src[0];
  const ggml_tensor* b = node.src[1];
  switch (node.op) {
    case GGML_OP_MUL_MAT:     // a [K, M, ...] times b [K, N, ...] into [M, N, ...]
    case GGML_OP_MUL_MAT_ID:  // a [K, M, experts] into [M, used, tokens]
      return product(double(a->ne[0]) * values(node), a->type);
    case GGML_OP_OUT_PROD:  // a [M, K] by b [N, K] into [M, N]
      return product(double(a->ne[1]) * values(node), a->type);
    case GGML_OP_CONV_2D:  // kernel [KW, KH, in, out]
      return product(double(a->ne[0] * a->ne[1] * a->ne[2]) * values(node), GGML_TYPE_F32);
    case GGML_OP_CONV_2D_DW:  // kernel [KW, KH, 1, channels]
      return product(double(a->ne[0] * a->ne[1]) * values(node), GGML_TYPE_F32);
    case GGML_OP_CONV_TRANSPOSE_1D:  // every input value [L, in] spread by the kernel [K, out, in]
      return product(values(*a) * double(b->ne[0]), GGML_TYPE_F32);
    case GGML_OP_CONV_TRANSPOSE_2D:  // kernel [KW, KH, out, in] over input [W, H, in, N]
      return product(values(*a) * double(b->ne[0] * b->ne[1] * b->ne[3]), GGML_TYPE_F32);
    case GGML_OP_SSM_CONV:  // each output value sums its window of b's [width, channels] taps
      return product(double(b->ne[0]) * values(node), GGML_TYPE_F32);
    case GGML_OP_FLASH_ATTN_EXT: {  // q [D, queries, heads, n] against k [D, keys, ...], v [Dv, keys, ...]
      const ggml_tensor* v = node.src[2];
      const double pairs = double(a->ne[1] * a->ne[2] * a->ne[3]) * double(b->ne[1]);
      return product(pairs * double(a->ne[0] + v->ne[0]), b->type);
    }
    case GGML_OP_ACC:  // b added into a view of a; the rest of a is only passed on
      if (b != nullptr) {
        GraphOperations ops;
        ops.elementwise = values(*b);
        return ops;
      }
      break;
    case GGML_OP_CUSTOM:
    case GGML_OP_MAP_CUSTOM1:
    case GGML_OP_MAP_CUSTOM2:
    case GGML_OP_MAP_CUSTOM3:
      if (custom)
        if (auto counted = custom(node)) return *counted;
      break;
    default:
      if (moves_only(node.op)) return {};
      break;
  }
  GraphOperations ops;
  ops.elementwise = values(node);
  return ops;
}

GraphOperations graph_operations(ggml_cgraph* graph, const CustomCount& custom) {
  GraphOperations total;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) total += node_operations(*ggml_graph_node(graph, i), custom);
  return total;
}

}  // namespace speech::compute
