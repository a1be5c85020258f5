// The peer our matrix products are read against: onnxruntime's CPU kernels on one-node graphs of the
// same shapes and threads. Run by speech_worker_encoder_products_bench, one round per call:
//   node onnx_products.mjs THREADS ROUNDS K:N:M[:name] ...
// For each shape (a K x N weight matrix times M rows of K activations) and operator it prints one
// line "name op GOP/s" (2 K N M operations per product, the median of ROUNDS timed runs):
// - DynamicQuantizeMatMul: float activations quantised inside the operator, int8 weights, float
//   out, the work ggml's q8_0 product does;
// - MatMulInteger and QLinearMatMul: activations already quantised (uint8) outside the timing;
// - MatMul: float32 throughout.
// On x86 processors without VNNI, onnxruntime's uint8 x int8 kernels add pairs of products in 16 bits,
// which can overflow once weights pass [-64, 63]; its session option "session.x64quantprecision" runs
// them as uint8 x uint8, which cannot. So each int8 operator runs both ways: "op" as onnxruntime runs by
// default, "op/exact" with the option (on a processor with VNNI both are exact). Beside the rates:
// - "op:error E", the largest difference between the two runs' outputs over the largest output;
// - "MatMulInteger:wrong F" and "MatMulInteger/exact:wrong F", the fraction of the first rows'
//   products that differ from the integer products computed here.
// The graphs are written here as ONNX protobuf bytes, so no model file or converter is needed.
import { createRequire } from 'node:module';
import path from 'node:path';

const peers = process.env.TALVORIN_BENCH_PEERS;
if (!peers) {
  console.error('TALVORIN_BENCH_PEERS must name the folder bench/peers/install filled.');
  process.exit(2);
}
const require = createRequire(path.join(peers, 'node_modules', 'index.js'));
const ort = require('onnxruntime-node');

// Protobuf, the few wire forms ONNX needs: varints, length-delimited fields, packed int64.
function varint(value) {
  const out = [];
  let v = BigInt(value);
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) byte |= 0x80;
    out.push(byte);
  } while (v > 0n);
  return out;
}
const concat = (parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
const key = (field, wire) => varint((field << 3) | wire);
const int = (field, value) => concat([key(field, 0), varint(value)]);
const bytes = (field, data) => {
  const b = Buffer.isBuffer(data) ? data : Buffer.from(data);
  return concat([key(field, 2), varint(b.length), b]);
};
const str = (field, text) => bytes(field, Buffer.from(text, 'utf8'));
const msg = (field, parts) => bytes(field, concat(parts));

const FLOAT = 1, UINT8 = 2, INT8 = 3;

// TensorProto: dims 1, data_type 2, name 8, raw_data 9.
const tensor = (name, type, dims, raw) =>
  concat([...dims.map((d) => int(1, d)), int(2, type), str(8, name), bytes(9, raw)]);
// ValueInfoProto with a tensor type of fixed shape.
const valueInfo = (name, type, dims) =>
  concat([str(1, name), msg(2, [msg(1, [int(1, type), msg(2, dims.map((d) => msg(1, [int(1, d)])))])])]);
const node = (op, inputs, outputs, domain = '') =>
  concat([...inputs.map((i) => str(1, i)), ...outputs.map((o) => str(2, o)), str(3, op), str(4, op),
    ...(domain ? [str(7, domain)] : [])]);

function model({ op, domain = '', inputs, initializers, output }) {
  const graph = concat([
    msg(1, [node(op, inputs.names, [output.name], domain)]),
    str(2, 'product'),
    ...initializers.map((t) => msg(5, [t])),
    ...inputs.feeds.map((f) => msg(11, [valueInfo(f.name, f.type, f.dims)])),
    msg(12, [valueInfo(output.name, output.type, output.dims)]),
  ]);
  // ModelProto: ir_version 1, opset_import 8 (domain 1, version 2), graph 7.
  return concat([int(1, 8), msg(8, [str(1, ''), int(2, 17)]), msg(8, [str(1, 'com.microsoft'), int(2, 1)]),
    msg(7, [graph])]);
}

// A fixed generator, so every round multiplies the same numbers.
function filler(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function graphs(k, n, m) {
  const random = filler(k * 31 + n * 7 + m);
  const weights = Buffer.alloc(k * n);
  for (let i = 0; i < weights.length; ++i) weights.writeInt8(Math.round(random() * 254) - 127, i);
  const floatWeights = new Float32Array(k * n).map(() => (random() - 0.5) * 0.06);
  const scale = (v) => Buffer.from(new Float32Array([v]).buffer);
  const floatIn = { name: 'A', type: FLOAT, dims: [m, k] };
  const byteIn = { name: 'A', type: UINT8, dims: [m, k] };
  const all = [
    { op: 'DynamicQuantizeMatMul', domain: 'com.microsoft', feed: floatIn,
      inputs: ['A', 'B', 'b_scale', 'b_zero_point'],
      initializers: [tensor('B', INT8, [k, n], weights), tensor('b_scale', FLOAT, [n],
        Buffer.from(new Float32Array(n).fill(0.002).buffer)), tensor('b_zero_point', INT8, [n], Buffer.alloc(n))],
      output: { name: 'Y', type: FLOAT, dims: [m, n] } },
    { op: 'MatMulInteger', feed: byteIn, inputs: ['A', 'B', 'a_zero_point'],
      initializers: [tensor('B', INT8, [k, n], weights), tensor('a_zero_point', UINT8, [], Buffer.from([128]))],
      output: { name: 'Y', type: 6, dims: [m, n] } },
    { op: 'QLinearMatMul', feed: byteIn,
      inputs: ['A', 'a_scale', 'a_zero_point', 'B', 'b_scale', 'b_zero_point', 'y_scale', 'y_zero_point'],
      initializers: [tensor('a_scale', FLOAT, [], scale(0.02)), tensor('a_zero_point', UINT8, [], Buffer.from([128])),
        tensor('B', INT8, [k, n], weights), tensor('b_scale', FLOAT, [], scale(0.002)),
        tensor('b_zero_point', INT8, [], Buffer.from([0])), tensor('y_scale', FLOAT, [], scale(0.05)),
        tensor('y_zero_point', UINT8, [], Buffer.from([128]))],
      output: { name: 'Y', type: UINT8, dims: [m, n] } },
    { op: 'MatMul', feed: floatIn, inputs: ['A', 'B'],
      initializers: [tensor('B', FLOAT, [k, n], Buffer.from(floatWeights.buffer))],
      output: { name: 'Y', type: FLOAT, dims: [m, n] } },
  ].map((g) => ({ ...g, bytes: model({ ...g, inputs: { names: g.inputs, feeds: [g.feed] } }) }));
  return { all, weights };
}

// The first rows of (A - 128) B in integers, for MatMulInteger's check.
function integerRows(a, weights, k, n, rows) {
  const out = new Float64Array(rows * n);
  for (let r = 0; r < rows; ++r)
    for (let i = 0; i < k; ++i) {
      const x = a[r * k + i] - 128;
      for (let c = 0; c < n; ++c) out[r * n + c] += x * weights.readInt8(i * n + c);
    }
  return out;
}
const wrongShare = (out, expected) => {
  let wrong = 0;
  for (let i = 0; i < expected.length; ++i) if (Number(out[i]) !== expected[i]) ++wrong;
  return wrong / expected.length;
};
const largestError = (out, exact) => {
  let error = 0, largest = 0;
  for (let i = 0; i < exact.length; ++i) {
    error = Math.max(error, Math.abs(Number(out[i]) - Number(exact[i])));
    largest = Math.max(largest, Math.abs(Number(exact[i])));
  }
  return largest > 0 ? error / largest : error;
};
const INT8_OPS = new Set(['DynamicQuantizeMatMul', 'MatMulInteger', 'QLinearMatMul']);

function feed(g, k, m) {
  const random = filler(m * 13 + k);
  if (g.feed.type === FLOAT) return new ort.Tensor('float32', new Float32Array(m * k).map(() => random() * 2 - 1), [m, k]);
  return new ort.Tensor('uint8', new Uint8Array(m * k).map(() => Math.floor(random() * 256)), [m, k]);
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
};

// One session's rate (GOP/s, the median of `rounds` timed runs after two untimed) and its last output.
async function measure(g, input, threads, rounds, exact, k, n, m) {
  const session = await ort.InferenceSession.create(g.bytes, {
    executionProviders: ['cpu'], intraOpNumThreads: threads, interOpNumThreads: 1,
    graphOptimizationLevel: 'all', executionMode: 'sequential',
    ...(exact ? { extra: { session: { x64quantprecision: '1' } } } : {}),
  });
  for (let i = 0; i < 2; ++i) await session.run(input);
  const times = [];
  let output = null;
  for (let r = 0; r < rounds; ++r) {
    const start = process.hrtime.bigint();
    output = (await session.run(input)).Y.data;
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  await session.release();
  return { rate: (2 * k * n * m) / median(times) / 1e9, output };
}

async function main() {
  const [threadsArg, roundsArg, ...shapeArgs] = process.argv.slice(2);
  const threads = Number(threadsArg), rounds = Number(roundsArg);
  for (const shape of shapeArgs) {
    const [k, n, m] = shape.split(':').slice(0, 3).map(Number);
    const name = shape.split(':')[3] ?? `${k}x${n}x${m}`;
    const { all, weights } = graphs(k, n, m);
    for (const g of all) {
      const input = { A: feed(g, k, m) };
      const plain = await measure(g, input, threads, rounds, false, k, n, m);
      console.log(`${name} ${g.op} ${plain.rate.toFixed(1)}`);
      if (!INT8_OPS.has(g.op)) continue;
      const exact = await measure(g, input, threads, rounds, true, k, n, m);
      console.log(`${name} ${g.op}/exact ${exact.rate.toFixed(1)}`);
      console.log(`${name} ${g.op}:error ${largestError(plain.output, exact.output).toPrecision(3)}`);
      if (g.op === 'MatMulInteger') {
        const expected = integerRows(input.A.data, weights, k, n, Math.min(m, 2));
        console.log(`${name} MatMulInteger:wrong ${wrongShare(plain.output, expected).toPrecision(3)}`);
        console.log(`${name} MatMulInteger/exact:wrong ${wrongShare(exact.output, expected).toPrecision(3)}`);
      }
    }
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
