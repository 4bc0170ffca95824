// Writes a llama-architecture GGUF model with random weights and a real
// tokenizer, so tests and benchmarks can run llama.cpp without shipping or
// downloading model weights. Decoding speed depends only on the shapes and
// tensor types, never on the weight values.

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Parses and checks the command line, copies the tokenizer keys out of a vocabulary file, and
// describes the new tensors as shapes without data. The header built from those shapes goes to a
// temporary file, followed by weights generated a chunk at a time, and the result is then renamed
// into place. One list of planned tensors ties the steps together: its order fixes the offsets in
// the header, the order of the data and which random numbers a tensor receives. Errors travel as
// exceptions to main, which turns them into a message and an exit code.
constexpr const char * usage_text =
    "usage: make-gguf --vocab FILE --out FILE [options]\n"
    "\n"
    "Writes a llama-architecture GGUF model with random weights, taking the\n"
    "tokenizer from a vocabulary GGUF (e.g. llama.cpp's models/ggml-vocab-*.gguf).\n"
    "\n"
    "  --vocab FILE          GGUF whose tokenizer.* keys are copied (required)\n"
    "  --out FILE            model file to write (required)\n"
    "  --n-embd N            embedding width (default 64)\n"
    "  --n-layer N           number of transformer blocks (default 2)\n"
    "  --n-head N            attention heads; must divide --n-embd (default 4)\n"
    "  --n-head-kv N         key/value heads; must divide --n-head (default: --n-head)\n"
    "  --n-ff N              feed-forward width (default 128)\n"
    "  --n-ctx-train N       training context length (default 2048)\n"
    "  --type T              f32, f16, q8_0, q4_0 or q4_k for the matrices; norms stay f32 (default f32)\n"
    "  --seed N              random seed; same arguments and seed give the same file (default 1)\n"
    "  --chat-template TEXT  set tokenizer.chat_template\n"
    "  --tied                write no output.weight: the output reuses token_embd.weight\n"
    "  --flat-output         zero the final norm: every token gets the same logit, exactly,\n"
    "                        on every build and thread count (sampling alone decides)\n"
    "  -h, --help            print this text\n";

// The defaults here are repeated by hand in the usage text, so change both together. An empty
// vocab or out means the option was not given, which parse_args rejects.
struct options {
    std::string vocab;
    std::string out;
    uint32_t n_embd = 64;
    uint32_t n_layer = 2;
    uint32_t n_head = 4;
    // Left unset until parsing is over, because its default is the final n_head: --n-head 8 alone
    // gives 8 key/value heads.
    std::optional<uint32_t> n_head_kv;
    uint32_t n_ff = 128;
    uint32_t n_ctx_train = 2048;
    ggml_type type = GGML_TYPE_F32;
    uint64_t seed = 1;
    std::optional<std::string> chat_template;
    bool tied = false;
    bool flat_output = false;
};

// A type of its own lets main tell a wrong command line (exit code 2 and a hint) from a failure
// during the work (exit code 1).
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts the text only if from_chars consumes all of it: "12x" stops early, an empty string or
// "-1" for an unsigned type gives an error code, and so does a value too large for T. The result
// is therefore in the range the message names.
template <typename T>
T parse_number(std::string_view flag, std::string_view text, T min) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min) {
        throw usage_error(std::string(flag) + " needs a whole number from " + std::to_string(min) + " to " +
                          std::to_string(std::numeric_limits<T>::max()) + ", got '" + std::string(text) + "'");
    }
    return value;
}

// Excluding zero matters beyond the message: the head counts and row widths are later used as
// divisors.
uint32_t parse_positive(std::string_view flag, std::string_view text) {
    return parse_number<uint32_t>(flag, text, 1);
}

// Returns nullopt when help was asked for.
std::optional<options> parse_args(int argc, char ** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "-h" || flag == "--help") {
            return std::nullopt;
        }
        if (flag == "--flat-output") {
            opt.flat_output = true;
            continue;
        }
        if (flag == "--tied") {
            opt.tied = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw usage_error(flag.starts_with("-") ? std::string(flag) + " needs a value"
                                                   : "unexpected argument '" + std::string(flag) + "'");
        }
        // The next argument is taken as it stands, even if it begins with a dash, so a chat
        // template may start with one. Options without a value must therefore be handled above
        // this line.
        const std::string_view value = argv[++i];
        if (flag == "--vocab") {
            opt.vocab = value;
        } else if (flag == "--out") {
            opt.out = value;
        } else if (flag == "--n-embd") {
            opt.n_embd = parse_positive(flag, value);
        } else if (flag == "--n-layer") {
            opt.n_layer = parse_positive(flag, value);
        } else if (flag == "--n-head") {
            opt.n_head = parse_positive(flag, value);
        } else if (flag == "--n-head-kv") {
            opt.n_head_kv = parse_positive(flag, value);
        } else if (flag == "--n-ff") {
            opt.n_ff = parse_positive(flag, value);
        } else if (flag == "--n-ctx-train") {
            opt.n_ctx_train = parse_positive(flag, value);
        } else if (flag == "--seed") {
            opt.seed = parse_number<uint64_t>(flag, value, 0);
        } else if (flag == "--chat-template") {
            opt.chat_template = std::string(value);
        } else if (flag == "--type") {
            if (value == "f32") {
                opt.type = GGML_TYPE_F32;
            } else if (value == "f16") {
                opt.type = GGML_TYPE_F16;
            } else if (value == "q8_0") {
                opt.type = GGML_TYPE_Q8_0;
            } else if (value == "q4_0") {
                opt.type = GGML_TYPE_Q4_0;
            } else if (value == "q4_k") {
                opt.type = GGML_TYPE_Q4_K;
            } else {
                throw usage_error("--type must be f32, f16, q8_0, q4_0 or q4_k, got '" + std::string(value) + "'");
            }
        } else {
            throw usage_error("unknown option '" + std::string(flag) + "'");
        }
    }
    if (opt.vocab.empty() || opt.out.empty()) {
        throw usage_error("--vocab and --out are required");
    }
    // Checks that relate several options wait until the loop is done, so the order of the flags
    // does not matter. With the defaults, 64 / 4 gives heads of 16 dimensions.
    const uint32_t n_head_kv = opt.n_head_kv.value_or(opt.n_head);
    if (opt.n_embd % opt.n_head != 0) {
        throw usage_error("--n-head must divide --n-embd");
    }
    if (opt.n_head % n_head_kv != 0) {
        throw usage_error("--n-head-kv must divide --n-head");
    }
    // RoPE rotates pairs of dimensions within each head.
    if ((opt.n_embd / opt.n_head) % 2 != 0) {
        throw usage_error("--n-embd / --n-head must be even");
    }
    // Every matrix row is n_embd or n_ff long, and a quantized row is whole blocks.
    const auto block = static_cast<uint32_t>(ggml_blck_size(opt.type));
    // F32 and F16 have blocks of one value and pass with any width. Q8_0 has blocks of 32, so 64
    // and 128 pass and 48 fails; Q4_K has blocks of 256, so the default widths are refused and
    // both must be raised.
    if (opt.n_embd % block != 0 || opt.n_ff % block != 0) {
        throw usage_error("--type " + std::string(ggml_type_name(opt.type)) + " needs --n-embd and --n-ff to be multiples of " +
                          std::to_string(block));
    }
    return opt;
}

// Our own generator rather than <random> distributions, whose output differs
// between standard libraries: a seed must name the same file everywhere.
struct rng {
    // One state runs through the whole file, so adding, removing or reordering a random tensor
    // changes the weights of those after it for the same seed.
    uint64_t state;

    // Unsigned 64-bit arithmetic wraps by definition, which keeps the sequence identical across
    // compilers and platforms.
    uint64_t next() {
        // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform on [-a, a] with a = 0.02 * sqrt(3), i.e. standard deviation 0.02:
    // small enough that activations stay finite through many layers.
    float weight() {
        constexpr float half_width = 0.02f * 1.7320508f;
        // The shift keeps the top 24 bits, which a float holds exactly, and the factor is 1/2^24,
        // so u runs from 0 up to but not including 1. A draw of 8388608 gives u = 0.5 and a weight
        // of 0.
        const float u = static_cast<float>(next() >> 40) * (1.0f / 16777216.0f);
        return (2.0f * u - 1.0f) * half_width;
    }
};

struct gguf_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
struct ggml_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
using gguf_ptr = std::unique_ptr<gguf_context, gguf_deleter>;
using ggml_ptr = std::unique_ptr<ggml_context, ggml_deleter>;

// Drops the result of fclose, which is fine for reading and for unwinding after an error;
// make_model closes a finished file itself to see that result.
struct file_closer {
    void operator()(FILE * f) const { std::fclose(f); }
};

// Opens the file once just to get the system's reason for a failure, since gguf_init_from_file
// reports failure as a null pointer. That handle is closed again at the end of the if statement.
gguf_ptr read_vocab(const std::string & path) {
    if (std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "rb")); !f) {
        throw std::runtime_error("cannot open '" + path + "': " + std::strerror(errno));
    }
    gguf_init_params params{};
    // With no_alloc set and no ggml context requested, the key/value pairs and tensor descriptions
    // are read but no tensor data is loaded.
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_ptr vocab(gguf_init_from_file(path.c_str(), params));
    if (!vocab) {
        throw std::runtime_error("cannot read '" + path + "' as a GGUF file");
    }
    const int64_t tokens = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
    // The order of the tests matters: a missing key has a negative index, which must not reach the
    // type query, and the element type may be asked only of an array. Passing them all guarantees
    // at least one token, so make_model reads the count without checking again.
    if (tokens < 0 || gguf_get_kv_type(vocab.get(), tokens) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(vocab.get(), tokens) != GGUF_TYPE_STRING || gguf_get_arr_n(vocab.get(), tokens) == 0) {
        throw std::runtime_error("'" + path + "' has no tokenizer.ggml.tokens string array");
    }
    return vocab;
}

uint32_t llama_ftype_of(ggml_type type) {
    // Values of llama.cpp's llama_ftype, which only labels the file.
    switch (type) {
        case GGML_TYPE_F16: return 1;
        case GGML_TYPE_Q8_0: return 7;
        case GGML_TYPE_Q4_0: return 2;
        case GGML_TYPE_Q4_K: return 15;  // Q4_K_M
        // Of the types parse_args lets through, F32 is the one that lands here.
        default: return 0;
    }
}

// The tensor pointer is borrowed from the ggml context in make_model, which must outlive the plan.
// It carries type, shape and name but no data.
struct tensor_plan {
    ggml_tensor * tensor;
    std::optional<float> fill;  // norms hold one value throughout; matrices are random
};

// Writes the tensor data in row chunks so memory stays small however large the model.
void write_tensor(FILE * f, const tensor_plan & plan, rng & gen) {
    const ggml_tensor * t = plan.tensor;
    const int64_t n_per_row = t->ne[0];
    const int64_t n_rows = ggml_nrows(t);
    // A chunk holds about a million values: rows of 64 give 16384 rows per chunk, so 40000 rows go
    // out as 16384, 16384 and 7232. The lower bound of 1 keeps the loop advancing when a single
    // row is longer than that.
    const int64_t rows_per_chunk = std::max<int64_t>(1, (1 << 20) / n_per_row);
    // Size in the target type, not in floats: 64 values in Q8_0 are two blocks of 34 bytes, 68 in
    // all.
    const size_t row_size = ggml_row_size(t->type, n_per_row);

    std::vector<float> src(static_cast<size_t>(rows_per_chunk * n_per_row));
    std::vector<uint8_t> dst(static_cast<size_t>(rows_per_chunk) * row_size);
    for (int64_t row = 0; row < n_rows; row += rows_per_chunk) {
        const int64_t rows = std::min(rows_per_chunk, n_rows - row);
        const int64_t n = rows * n_per_row;
        for (int64_t i = 0; i < n; ++i) {
            // A fixed fill draws nothing from the generator, so --flat-output leaves the random
            // matrices exactly as they would be without it.
            src[i] = plan.fill ? *plan.fill : gen.weight();
        }
        const void * out = src.data();
        switch (t->type) {
            case GGML_TYPE_F32: break;
            case GGML_TYPE_F16:
                ggml_fp32_to_fp16_row(src.data(), reinterpret_cast<ggml_fp16_t *>(dst.data()), n);
                out = dst.data();
                break;
            default:
                // The start index is 0 because src and dst are reused from their beginning for
                // each chunk. The last argument is an importance matrix, which these quantized
                // types can do without.
                ggml_quantize_chunk(t->type, src.data(), dst.data(), 0, rows, n_per_row, nullptr);
                out = dst.data();
                break;
        }
        const size_t bytes = static_cast<size_t>(rows) * row_size;
        if (std::fwrite(out, 1, bytes, f) != bytes) {
            throw std::runtime_error("write failed");
        }
    }
}

// Works in three stages: keys, then tensor descriptions, then the file. Keys and tensors must be
// complete before the header is serialised, because its size and the tensor offsets depend on
// them.
void make_model(const options & opt) {
    const gguf_ptr vocab = read_vocab(opt.vocab);
    const auto n_vocab = static_cast<uint32_t>(gguf_get_arr_n(vocab.get(), gguf_find_key(vocab.get(), "tokenizer.ggml.tokens")));
    const uint32_t n_head_kv = opt.n_head_kv.value_or(opt.n_head);
    const uint32_t head_dim = opt.n_embd / opt.n_head;

    gguf_ptr out(gguf_init_empty());
    // Only the tokenizer is taken: the vocabulary file's general.* and
    // architecture keys describe another model (often another architecture).
    gguf_set_kv(out.get(), vocab.get());
    // Runs backwards because removing a key moves the later ones down by one; going forwards would
    // skip the key after each removal. The name is copied into a string first, since the entry
    // that holds it is about to go.
    for (int64_t i = gguf_get_n_kv(out.get()) - 1; i >= 0; --i) {
        const std::string key = gguf_get_key(out.get(), i);
        if (!key.starts_with("tokenizer.")) {
            gguf_remove_key(out.get(), key.c_str());
        }
    }
    gguf_context * g = out.get();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.name", "kestrive-random");
    gguf_set_val_u32(g, "general.file_type", llama_ftype_of(opt.type));
    gguf_set_val_u32(g, "general.quantization_version", GGML_QNT_VERSION);
    gguf_set_val_u32(g, "llama.vocab_size", n_vocab);
    gguf_set_val_u32(g, "llama.context_length", opt.n_ctx_train);
    gguf_set_val_u32(g, "llama.embedding_length", opt.n_embd);
    gguf_set_val_u32(g, "llama.block_count", opt.n_layer);
    gguf_set_val_u32(g, "llama.feed_forward_length", opt.n_ff);
    gguf_set_val_u32(g, "llama.attention.head_count", opt.n_head);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", n_head_kv);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(g, "llama.rope.dimension_count", head_dim);
    gguf_set_val_f32(g, "llama.rope.freq_base", 10000.0f);
    // Comes after the copy so that it replaces a template taken from the vocabulary file. Without
    // the option, that template is kept if there is one.
    if (opt.chat_template) {
        gguf_set_val_str(g, "tokenizer.chat_template", opt.chat_template->c_str());
    }

    // Three tensors stand outside the blocks (token_embd, output_norm, output) and nine belong to
    // each block, so two layers give 21. This sizes the ggml context exactly, so another add call
    // below needs a higher count here; --tied leaves one slot unused.
    const size_t n_tensors = 3 + 9 * static_cast<size_t>(opt.n_layer);
    ggml_init_params ctx_params{};
    ctx_params.mem_size = n_tensors * ggml_tensor_overhead();
    ctx_params.mem_buffer = nullptr;
    // Tensors get a shape but no storage, so this context grows with the number of layers and not
    // with the widths.
    ctx_params.no_alloc = true;
    const ggml_ptr meta(ggml_init(ctx_params));
    if (!meta) {
        throw std::runtime_error("out of memory");
    }

    std::vector<tensor_plan> plans;
    // Registers a tensor in the header and in plans at the same index, which the write loop relies
    // on. An ne1 of 0 marks a one-dimensional norm, filled with 1.0; anything else is a random
    // matrix. The name has to be set before gguf_add_tensor, which copies the tensor's
    // description.
    auto add = [&](const std::string & name, ggml_type type, int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ne1 == 0 ? ggml_new_tensor_1d(meta.get(), type, ne0) : ggml_new_tensor_2d(meta.get(), type, ne0, ne1);
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(g, t);
        plans.push_back({t, ne1 == 0 ? std::optional<float>(1.0f) : std::nullopt});
    };
    // Width of the key and value projections: with heads of 16 dimensions, 4 key/value heads give
    // 64 and 2 give 32.
    const int64_t n_embd = opt.n_embd, n_ff = opt.n_ff, n_embd_kv = static_cast<int64_t>(head_dim) * n_head_kv;
    add("token_embd.weight", opt.type, n_embd, n_vocab);
    for (uint32_t il = 0; il < opt.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        add(blk + "attn_norm.weight", GGML_TYPE_F32, n_embd, 0);
        add(blk + "attn_q.weight", opt.type, n_embd, n_embd);
        add(blk + "attn_k.weight", opt.type, n_embd, n_embd_kv);
        add(blk + "attn_v.weight", opt.type, n_embd, n_embd_kv);
        add(blk + "attn_output.weight", opt.type, n_embd, n_embd);
        add(blk + "ffn_norm.weight", GGML_TYPE_F32, n_embd, 0);
        add(blk + "ffn_gate.weight", opt.type, n_embd, n_ff);
        add(blk + "ffn_up.weight", opt.type, n_embd, n_ff);
        // The one matrix whose rows are n_ff long, and so the reason parse_args checks that width
        // against the block size too.
        add(blk + "ffn_down.weight", opt.type, n_ff, n_embd);
    }
    add("output_norm.weight", GGML_TYPE_F32, n_embd, 0);
    // Must directly follow the add of output_norm.weight, since it changes whichever plan is last.
    // A zero norm scales the final hidden state to zero, so every logit comes out as zero whatever
    // the output matrix holds.
    if (opt.flat_output) plans.back().fill = 0.0f;
    if (!opt.tied) {
        add("output.weight", opt.type, n_embd, n_vocab);
    }

    // A temporary name keeps a half-written file from ever looking like a model.
    const std::string tmp_path = opt.out + ".tmp";
    uint64_t n_params = 0;
    try {
        std::unique_ptr<FILE, file_closer> f(std::fopen(tmp_path.c_str(), "wb"));
        if (!f) {
            throw std::runtime_error("cannot create '" + tmp_path + "': " + std::strerror(errno));
        }
        // The serialised header includes the padding up to the data section. Tensor offsets count
        // from the start of that section, which is why offset below begins at 0.
        std::vector<uint8_t> header(gguf_get_meta_size(g));
        gguf_get_meta_data(g, header.data());
        if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size()) {
            throw std::runtime_error("write failed");
        }
        // Tensor data is streamed rather than handed to gguf_write_to_file, which
        // would need the whole model in memory; the layout must match gguf's offsets.
        const size_t alignment = gguf_get_alignment(g);
        rng gen{opt.seed};
        size_t offset = 0;
        for (size_t i = 0; i < plans.size(); ++i) {
            // Compares the bytes written so far with the offset the header promises, before any
            // data of this tensor goes out. A mismatch would make a reader load weights from the
            // wrong place.
            if (gguf_get_tensor_offset(g, static_cast<int64_t>(i)) != offset) {
                throw std::runtime_error("tensor layout does not match the GGUF header");
            }
            write_tensor(f.get(), plans[i], gen);
            const size_t nbytes = ggml_nbytes(plans[i].tensor);
            // The next tensor starts on an aligned offset: with an alignment of 32, 68068 bytes
            // are padded to 68096 by 28 zeros.
            const size_t padded = GGML_PAD(nbytes, alignment);
            static const std::vector<uint8_t> zeros(64);
            // The size test comes first so that fwrite cannot read past the 64 zeros. When no
            // padding is needed, zero bytes are requested and zero returned, which counts as
            // success.
            if (padded - nbytes > zeros.size() || std::fwrite(zeros.data(), 1, padded - nbytes, f.get()) != padded - nbytes) {
                throw std::runtime_error("write failed");
            }
            offset += padded;
            n_params += static_cast<uint64_t>(ggml_nelements(plans[i].tensor));
        }
        if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
            throw std::runtime_error("write failed");
        }
        // Closing can still report a failed write, so the result is checked before the rename.
        // Calling release first keeps the unique_ptr from closing the same handle again.
        const int rc = std::fclose(f.release());
        if (rc != 0) {
            throw std::runtime_error("write failed");
        }
        if (std::rename(tmp_path.c_str(), opt.out.c_str()) != 0) {
            throw std::runtime_error("cannot rename '" + tmp_path + "' to '" + opt.out + "': " + std::strerror(errno));
        }
        // Offset includes the padding after the last tensor, so the sum is the full length of the
        // file.
        const size_t file_size = header.size() + offset;
        std::printf("%s: llama %s, %u tokens, n_embd %u, n_layer %u, n_head %u, n_head_kv %u, n_ff %u, n_ctx_train %u%s, "
                    "%.2fM parameters, %zu bytes\n",
                    opt.out.c_str(), ggml_type_name(opt.type), n_vocab, opt.n_embd, opt.n_layer, opt.n_head, n_head_kv,
                    opt.n_ff, opt.n_ctx_train, opt.tied ? ", tied" : "", static_cast<double>(n_params) / 1e6, file_size);
    } catch (...) {
        // By now unwinding has destroyed the file handle declared inside the try block, so the
        // file is closed before it is removed. A failed rename ends up here as well.
        std::remove(tmp_path.c_str());
        throw;
    }
}

}  // namespace

// Exit codes are 0 for success or help, 2 for a wrong command line and 1 for other failures. Help
// goes to stdout and errors to stderr.
int main(int argc, char ** argv) {
    // ggml logs its own view of failures (e.g. a bad vocabulary file) to stderr;
    // this tool reports them itself, once.
    ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    try {
        const auto opt = parse_args(argc, argv);
        if (!opt) {
            std::fputs(usage_text, stdout);
            return 0;
        }
        make_model(*opt);
        return 0;
    } catch (const usage_error & e) {
        std::fprintf(stderr, "make-gguf: %s\nTry 'make-gguf --help'.\n", e.what());
        return 2;
    } catch (const std::exception & e) {
        std::fprintf(stderr, "make-gguf: %s\n", e.what());
        return 1;
    }
}
