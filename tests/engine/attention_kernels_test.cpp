// Attention on the CPU takes its own kernels: products of F16 rows by F16 rows (keys by queries,
// values by attention weights), a block of rows at a time, and a softmax whose maximum is found in
// vectors. Each element of those products must be the very float ggml_vec_dot_f16 gives for its
// pair of rows, so that a reply is the same whichever kernel a build has, however a step's rows
// are split over the threads; softmax must stay right where the largest score falls anywhere in a
// row; and a step's values must land in the transposed cache where their indices say.
#include "ggml_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

Backend cpuBackend() {
    Backend backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), 3);
    return backend;
}

// A product shaped as attention's: `rowsOf` F16 rows of `k` halves for each of `groups` groups (a
// key head each), against `columns` F32 columns for each of `heads` heads; heads share a group in
// turn, as a model's query heads share a key head.
struct Shape {
    int64_t k;
    int64_t rowsOf;
    int64_t groups;
    int64_t columns;
    int64_t heads;
};

std::string describe(const Shape & s) {
    return std::to_string(s.k) + "x" + std::to_string(s.rowsOf) + "x" + std::to_string(s.groups) + " by " +
           std::to_string(s.columns) + "x" + std::to_string(s.heads);
}

TEST(AttentionKernels, EveryF16ProductElementIsVecDotsOwn) {
    const ggml_type_traits_cpu * f16 = ggml_get_type_traits_cpu(GGML_TYPE_F16);
    ASSERT_NE(f16->vec_dot, nullptr);
    // 64 and 128 halves: a head's keys; 512 and 4096: a value row over the cells in use. 8 halves
    // is shorter than the kernels' step and takes vec_dot itself. 100 and 7 rows leave blocks
    // part full.
    const Shape shapes[] = {
        { 64, 512, 2, 1, 14 }, { 64, 100, 2, 8, 14 }, { 64, 7, 1, 3, 3 },   { 128, 256, 2, 5, 4 },
        { 512, 64, 2, 1, 14 }, { 512, 64, 2, 8, 14 }, { 4096, 64, 1, 2, 2 }, { 8, 40, 4, 2, 8 },
    };
    Backend backend = cpuBackend();
    std::mt19937 rng(77u);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    for (const Shape & s : shapes) {
        SCOPED_TRACE(describe(s));
        ggml_init_params params = { ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true };
        Context ctx(ggml_init(params));
        ggml_tensor * a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, s.k, s.rowsOf, s.groups);
        ggml_tensor * b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, s.k, s.columns, s.heads);
        ggml_tensor * out = ggml_mul_mat(ctx.get(), a, b);
        ggml_cgraph * graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, out);
        Buffer buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));

        std::vector<float> af((size_t) ggml_nelements(a));
        for (float & v : af) v = uniform(rng);
        std::vector<ggml_fp16_t> ah(af.size());
        ggml_fp32_to_fp16_row(af.data(), ah.data(), (int64_t) af.size());
        ggml_backend_tensor_set(a, ah.data(), 0, ggml_nbytes(a));
        std::vector<float> bf((size_t) ggml_nelements(b));
        for (float & v : bf) v = uniform(rng);
        ggml_backend_tensor_set(b, bf.data(), 0, ggml_nbytes(b));

        // As a model step computes them: wide products would take tinyBLAS otherwise.
        ggml_cpu_set_rows_alike(true);
        const ggml_status status = ggml_backend_graph_compute(backend.get(), graph);
        ggml_cpu_set_rows_alike(false);
        ASSERT_EQ(status, GGML_STATUS_SUCCESS);
        std::vector<float> got((size_t) ggml_nelements(out));
        ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));

        // The product converts each column to F16 as ggml does, then takes vec_dot of each pair.
        std::vector<ggml_fp16_t> column((size_t) s.k);
        int differing = 0;
        const int64_t headsPerGroup = s.heads / s.groups;
        for (int64_t h = 0; h < s.heads; ++h) {
            for (int64_t c = 0; c < s.columns; ++c) {
                f16->from_float(&bf[(size_t) ((h * s.columns + c) * s.k)], column.data(), s.k);
                for (int64_t r = 0; r < s.rowsOf; ++r) {
                    float want = 0.0f;
                    f16->vec_dot((int) s.k, &want, 0, &ah[(size_t) (((h / headsPerGroup) * s.rowsOf + r) * s.k)], 0,
                                 column.data(), 0, 1);
                    const float have = got[(size_t) ((h * s.columns + c) * s.rowsOf + r)];
                    if (std::memcmp(&want, &have, sizeof want) != 0 && differing++ < 3) {
                        ADD_FAILURE() << "head " << h << ", column " << c << ", row " << r << ": " << have
                                      << ", vec_dot gives " << want;
                    }
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

// Softmax subtracts the row's largest score before it takes exponentials: a maximum found wrong,
// with scores a few hundred apart, leaves infinities or zeros where the largest should be near 1.
// A step of one token for each of several sequences has one row per head and sequence, spread over
// the threads like any other rows.
TEST(AttentionKernels, SoftmaxFindsTheLargestScoreWhereverItIs) {
    Backend backend = cpuBackend();
    struct Rows {
        int64_t n;
        int64_t ne1, ne2, ne3;  // rows: tokens, heads, sequences
        int64_t at;             // where row 0's largest score is, or -1 for rows whose largest is a zero
    };
    const Rows cases[] = { { 16, 1, 1, 1, 0 },   { 16, 1, 1, 1, 15 },     { 33, 1, 1, 1, 32 },  { 33, 1, 1, 1, 5 },
                           { 512, 1, 1, 1, 0 },  { 512, 1, 1, 1, 511 },   { 4099, 1, 1, 1, 4097 },
                           { 4099, 1, 1, 1, 1024 }, { 64, 1, 1, 1, -1 }, { 7, 1, 1, 1, 3 },
                           { 640, 1, 14, 8, 271 }, { 640, 8, 14, 1, 600 }, { 128, 3, 5, 2, -1 } };
    for (const Rows & c : cases) {
        const int64_t rows = c.ne1 * c.ne2 * c.ne3;
        SCOPED_TRACE("rows of " + std::to_string(c.n) + " (" + std::to_string(rows) + "), largest at " +
                     std::to_string(c.at));
        ggml_init_params params = { ggml_tensor_overhead() * 3 + ggml_graph_overhead(), nullptr, true };
        Context ctx(ggml_init(params));
        ggml_tensor * x = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.n, c.ne1, c.ne2, c.ne3);
        ggml_tensor * y = ggml_soft_max(ctx.get(), x);
        ggml_cgraph * graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, y);
        Buffer buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));

        // Each row has its largest somewhere else.
        std::vector<float> scores((size_t) (c.n * rows));
        for (int64_t r = 0; r < rows; ++r) {
            float * row = &scores[(size_t) (r * c.n)];
            for (int64_t i = 0; i < c.n; ++i) {
                row[i] = c.at < 0 ? -1.0f - (float) ((i + r) % 5) : -300.0f + (float) ((i + r) % 97);
            }
            if (c.at >= 0) {
                row[(c.at + r * 37) % c.n] = 300.0f;
            } else {
                row[(3 + r) % c.n] = 0.0f;
                row[(40 + r) % c.n] = -0.0f;
            }
        }
        ggml_backend_tensor_set(x, scores.data(), 0, ggml_nbytes(x));
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
        std::vector<float> p(scores.size());
        ggml_backend_tensor_get(y, p.data(), 0, ggml_nbytes(y));

        for (int64_t r = 0; r < rows; ++r) {
            const float * row = &scores[(size_t) (r * c.n)];
            double top = -INFINITY;
            for (int64_t i = 0; i < c.n; ++i) top = std::max(top, (double) row[i]);
            double sum = 0.0;
            for (int64_t i = 0; i < c.n; ++i) sum += std::exp((double) row[i] - top);
            for (int64_t i = 0; i < c.n; ++i) {
                const double want = std::exp((double) row[i] - top) / sum;
                ASSERT_NEAR(p[(size_t) (r * c.n + i)], want, 1e-6 + 1e-5 * want) << "row " << r << ", element " << i;
            }
        }
    }
}

// Without flash attention the V cache is transposed: a channel's values over the cells are one row,
// and a step writes each of its tokens' values as a row of one element. Those go to the thread
// that owns the cache line they land in, so every element must still be written once, where its
// index says, by some thread, with neighbouring cells sharing lines and cells far apart.
TEST(AttentionKernels, TransposedCacheWritesEveryElementWhereItsIndexSays) {
    Backend backend = cpuBackend();
    constexpr int64_t kCells = 300, kChannels = 24;
    const std::vector<int64_t> cellsOf[] = {
        { 126, 127, 128, 129, 130, 131, 132, 133 },  // a draft's tokens, across a line
        { 5, 200, 37, 299, 64, 65, 66, 150 },        // several sequences' tokens
        { 0 },
    };
    for (const auto & cells : cellsOf) {
        const int64_t tokens = (int64_t) cells.size();
        SCOPED_TRACE(std::to_string(tokens) + " tokens from cell " + std::to_string(cells[0]));
        ggml_init_params params = { ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true };
        Context ctx(ggml_init(params));
        ggml_tensor * cache = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, kCells, kChannels);
        ggml_tensor * values = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kChannels, tokens);
        ggml_tensor * index = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I64, kChannels * tokens);
        ggml_tensor * written =
            ggml_set_rows(ctx.get(), ggml_reshape_2d(ctx.get(), cache, 1, kCells * kChannels),
                          ggml_reshape_2d(ctx.get(), values, 1, kChannels * tokens), index);
        ggml_cgraph * graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, written);
        // ggml runs a graph of nothing but set_rows on one thread; a model's graph has all of
        // them meet at each operation, set_rows too, as they do beside this addition.
        ggml_build_forward_expand(graph, ggml_add(ctx.get(), values, values));
        Buffer buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));

        const ggml_fp16_t untouched = ggml_fp32_to_fp16(-123.0f);
        std::vector<ggml_fp16_t> before((size_t) (kCells * kChannels), untouched);
        ggml_backend_tensor_set(cache, before.data(), 0, ggml_nbytes(cache));
        std::vector<float> v((size_t) (kChannels * tokens));
        std::vector<int64_t> at(v.size());
        for (int64_t t = 0; t < tokens; ++t) {
            for (int64_t j = 0; j < kChannels; ++j) {
                v[(size_t) (t * kChannels + j)] = (float) (t * 100 + j) / 8.0f;
                at[(size_t) (t * kChannels + j)] = j * kCells + cells[(size_t) t];
            }
        }
        ggml_backend_tensor_set(values, v.data(), 0, ggml_nbytes(values));
        ggml_backend_tensor_set(index, at.data(), 0, ggml_nbytes(index));
        ASSERT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
        std::vector<ggml_fp16_t> after(before.size());
        ggml_backend_tensor_get(cache, after.data(), 0, ggml_nbytes(cache));

        std::vector<ggml_fp16_t> want = before;
        for (size_t i = 0; i < at.size(); ++i) want[(size_t) at[i]] = ggml_fp32_to_fp16(v[i]);
        int differing = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            if (after[i] != want[i] && differing++ < 3) {
                ADD_FAILURE() << "channel " << i / kCells << ", cell " << i % kCells << ": "
                              << ggml_fp16_to_fp32(after[i]) << ", want " << ggml_fp16_to_fp32(want[i]);
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
