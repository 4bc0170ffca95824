// With ggml_cpu_set_rows_alike on, a product of many activation rows must give each row exactly the
// floats a product of that row alone gives, whichever rows share the product and in what order:
// requests that share one model step then get the replies they would get alone. Off, the wide
// products take other kernels and must still agree with the one-row product to rounding.
#include "ggml_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kPoolRows = 64;

// The buffer type whose tensors ggml lays out again for its gemm/gemv kernels, where llama.cpp
// places the weights it can.
ggml_backend_buffer_type_t repack_buffer_type() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    auto get_extra = (ggml_backend_dev_get_extra_bufts_t) ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts");
    for (ggml_backend_buffer_type_t * t = get_extra ? get_extra(dev) : nullptr; t && *t; ++t) {
        if (std::string(ggml_backend_buft_name(*t)) == "CPU_REPACK") {
            return *t;
        }
    }
    return nullptr;
}

struct Case {
    ggml_type type;
    bool repack;  // weights in the repacking buffer (only types ggml repacks on x86)
    int64_t k;    // weight row length
    int64_t n;    // weight rows
    float tolerance;  // switch off: |wide - one row| <= tolerance * max |one row| of that row
};

std::string describe(const Case & c) {
    return std::string(ggml_type_name(c.type)) + (c.repack ? "_repacked_" : "_") + std::to_string(c.n) + "x" +
           std::to_string(c.k);
}

std::string case_name(const testing::TestParamInfo<Case> & info) { return describe(info.param); }

// for gtest's listing, which otherwise shows the bytes
void PrintTo(const Case & c, std::ostream * out) { *out << describe(c); }

// Weights and a pool of activation rows, with the products computed through the CPU backend as a
// graph of one GGML_OP_MUL_MAT: by a backend that starts threads for each graph, or by one with a
// thread pool that lives across graphs, as Kestrive's does.
class Products {
  public:
    explicit Products(const Case & c) : case_(c) {
        ggml_threadpool_params pool_params = ggml_threadpool_params_default(kThreads);
        // as Kestrive runs it: idle threads sleep rather than spin against the other backend's
        pool_params.poll = 0;
        threadpool_.reset(ggml_threadpool_new(&pool_params));
        for (int pooled = 0; pooled < 2; ++pooled) {
            backends_[pooled].reset(ggml_backend_cpu_init());
            ggml_backend_cpu_set_n_threads(backends_[pooled].get(), kThreads);
        }
        ggml_backend_cpu_set_threadpool(backends_[1].get(), threadpool_.get());

        ggml_init_params params = { ggml_tensor_overhead() * 4, nullptr, true };
        weights_ctx_.reset(ggml_init(params));
        weights_ = ggml_new_tensor_2d(weights_ctx_.get(), c.type, c.k, c.n);
        ggml_backend_buffer_type_t buft = c.repack ? repack_buffer_type() : ggml_backend_cpu_buffer_type();
        if (buft == nullptr) {
            return;
        }
        weights_buffer_.reset(ggml_backend_alloc_ctx_tensors_from_buft(weights_ctx_.get(), buft));
        // A repacking buffer leaves a tensor it cannot lay out as it is, without its kernels.
        if (c.repack && weights_->extra == nullptr) {
            return;
        }

        std::mt19937 rng(1234u + (unsigned) c.type * 7u + (unsigned) c.n);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> w((size_t) (c.k * c.n));
        for (float & v : w) {
            v = uniform(rng);
        }
        std::vector<uint8_t> data(ggml_nbytes(weights_));
        if (c.type == GGML_TYPE_F32) {
            std::memcpy(data.data(), w.data(), data.size());
        } else if (c.type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(w.data(), (ggml_fp16_t *) data.data(), (int64_t) w.size());
        } else {
            ggml_quantize_chunk(c.type, w.data(), data.data(), 0, c.n, c.k, nullptr);
        }
        ggml_backend_tensor_set(weights_, data.data(), 0, data.size());

        // Rows of every kind of scale the quantizers treat apart, zero among them.
        pool_.resize((size_t) (kPoolRows * c.k));
        for (int r = 0; r < kPoolRows; ++r) {
            const float scale = r == 5 ? 0.0f : r == 9 ? 1e4f : r == 17 ? 1e-6f : 1.0f;
            for (int64_t i = 0; i < c.k; ++i) {
                pool_[(size_t) (r * c.k + i)] = scale * uniform(rng);
            }
        }
        ready_ = true;
    }

    bool ready() const { return ready_; }

    // The product of the pool's rows `rows`, in that order: one output row of n floats each.
    std::vector<float> product(const std::vector<int> & rows, bool rows_alike, bool pooled) {
        ggml_backend_t backend = backends_[pooled].get();
        ggml_init_params params = { ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true };
        Context ctx(ggml_init(params));
        ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, case_.k, (int64_t) rows.size());
        ggml_tensor * y = ggml_mul_mat(ctx.get(), weights_, x);
        ggml_cgraph * graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, y);
        Buffer buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));

        for (size_t i = 0; i < rows.size(); ++i) {
            ggml_backend_tensor_set(x, &pool_[(size_t) (rows[i] * case_.k)], i * x->nb[1], x->nb[1]);
        }
        ggml_cpu_set_rows_alike(rows_alike);
        const ggml_status status = ggml_backend_graph_compute(backend, graph);
        ggml_cpu_set_rows_alike(false);
        EXPECT_EQ(status, GGML_STATUS_SUCCESS);

        std::vector<float> out((size_t) (case_.n * (int64_t) rows.size()));
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

  private:
    Case case_;
    Threadpool threadpool_;
    Backend backends_[2];
    Context weights_ctx_;
    Buffer weights_buffer_;
    ggml_tensor * weights_ = nullptr;
    std::vector<float> pool_;
    bool ready_ = false;
};

// Rows for a product of `width`: spread over the pool, out of its order, with a row repeated
// where there is room, so that each width puts the rows at other places among other neighbours.
std::vector<int> rows_for(int width) {
    std::vector<int> rows;
    for (int i = 0; i < width; ++i) {
        rows.push_back(((kPoolRows - 1 - i * 37 - width * 11) % kPoolRows + kPoolRows) % kPoolRows);
    }
    if (width >= 3) {
        rows[2] = rows[0];
    }
    if (width >= 8) {
        rows[6] = 5;  // the zero row
        rows[7] = 9;  // the large one
    }
    return rows;
}

class RowsAlikeProducts : public testing::TestWithParam<Case> {};

TEST_P(RowsAlikeProducts, EveryRowIsItsOneRowProduct) {
    const Case & c = GetParam();
    Products products(c);
    ASSERT_TRUE(products.ready()) << "the weights could not be placed" << (c.repack ? " in the repacking buffer" : "");

    // The one-row products, with the switch on and off, with threads of their own and from the
    // pool: a product of one row is the same every way.
    std::vector<std::vector<float>> alone(kPoolRows);
    for (int r = 0; r < kPoolRows; ++r) {
        alone[r] = products.product({ r }, true, false);
        for (bool pooled : { false, true }) {
            const std::vector<float> off = products.product({ r }, false, pooled);
            ASSERT_EQ(0, std::memcmp(alone[r].data(), off.data(), off.size() * sizeof(float)))
                << "a one-row product changed with the switch or the threads, row " << r;
        }
    }

    int off_rows_differing = 0;
    for (int width : { 2, 3, 4, 5, 6, 7, 8, 13, 64 }) {
        const std::vector<int> rows = rows_for(width);
        // The pool computes graphs with the switch on and off in turn: each reads it afresh.
        const bool pooled = width % 2 == 0;
        const std::vector<float> on = products.product(rows, true, pooled);
        const std::vector<float> off = products.product(rows, false, pooled);
        for (int i = 0; i < width; ++i) {
            const float * want = alone[rows[i]].data();
            const float * got = &on[(size_t) (i * c.n)];
            const auto mismatch = std::mismatch(got, got + c.n, want, [](float a, float b) {
                return std::memcmp(&a, &b, sizeof a) == 0;
            });
            EXPECT_EQ(mismatch.first, got + c.n)
                << "width " << width << ", row " << i << " (pool row " << rows[i] << "), element "
                << (mismatch.first - got) << ": " << *mismatch.first << " alone " << *mismatch.second;

            float scale = 0.0f;
            float worst = 0.0f;
            const float * got_off = &off[(size_t) (i * c.n)];
            for (int64_t j = 0; j < c.n; ++j) {
                scale = std::max(scale, std::fabs(want[j]));
                worst = std::max(worst, std::fabs(got_off[j] - want[j]));
            }
            EXPECT_LE(worst, c.tolerance * scale) << "switch off, width " << width << ", row " << i;
            off_rows_differing += std::memcmp(got_off, want, (size_t) c.n * sizeof(float)) != 0;
        }
    }
    // What the switch buys here: rows the wide kernels computed otherwise than the one-row ones.
    RecordProperty("rows_differing_when_off", off_rows_differing);
    std::printf("%s: %d wide-product rows differ from their one-row product with the switch off\n",
                describe(c).c_str(), off_rows_differing);
}

// 896 and 4864 are a 0.5B model's widths; K-quant rows are 256-weight blocks, so theirs are 1024.
// Rows of 6144 are longer than the kernels lay out on the stack; 100 weight rows leave each thread
// an odd number, which the kernels taking weight rows two at a time finish one at a time.
INSTANTIATE_TEST_SUITE_P(
    Types, RowsAlikeProducts,
    testing::Values(Case{ GGML_TYPE_F32, false, 896, 896, 1e-5f }, Case{ GGML_TYPE_F32, false, 4864, 896, 1e-5f },
                    Case{ GGML_TYPE_F16, false, 896, 4864, 1e-5f }, Case{ GGML_TYPE_F16, false, 4864, 896, 1e-5f },
                    Case{ GGML_TYPE_Q8_0, false, 896, 896, 1e-5f }, Case{ GGML_TYPE_Q8_0, false, 896, 4864, 1e-5f },
                    Case{ GGML_TYPE_Q8_0, false, 4864, 896, 1e-5f }, Case{ GGML_TYPE_Q8_0, false, 6144, 256, 1e-5f },
                    Case{ GGML_TYPE_Q5_0, false, 896, 4864, 1e-5f }, Case{ GGML_TYPE_Q5_0, false, 4864, 896, 1e-5f },
                    Case{ GGML_TYPE_Q5_0, false, 896, 100, 1e-5f },
                    Case{ GGML_TYPE_Q4_0, false, 896, 4864, 1e-5f },
                    Case{ GGML_TYPE_Q4_0, true, 896, 896, 1e-5f }, Case{ GGML_TYPE_Q4_0, true, 896, 4864, 1e-5f },
                    Case{ GGML_TYPE_Q4_0, true, 4864, 896, 1e-5f }, Case{ GGML_TYPE_IQ4_NL, true, 896, 4864, 1e-5f },
                    Case{ GGML_TYPE_Q4_K, false, 1024, 4864, 1e-5f }, Case{ GGML_TYPE_Q4_K, true, 1024, 896, 1e-5f },
                    Case{ GGML_TYPE_Q4_K, true, 1024, 4864, 1e-5f }, Case{ GGML_TYPE_Q4_K, true, 4864, 896, 1e-5f },
                    Case{ GGML_TYPE_Q6_K, false, 1024, 4864, 1e-5f }, Case{ GGML_TYPE_Q6_K, false, 4864, 896, 1e-5f }),
    case_name);

}  // namespace
