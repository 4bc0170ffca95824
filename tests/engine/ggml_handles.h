// Owning handles for the ggml objects the kernel tests make: a backend, a buffer, a context and
// a thread pool, each freed with ggml's own function.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <memory>

struct BackendDeleter {
    void operator()(ggml_backend * b) const { ggml_backend_free(b); }
};
struct BufferDeleter {
    void operator()(ggml_backend_buffer * b) const { ggml_backend_buffer_free(b); }
};
struct ContextDeleter {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
struct ThreadpoolDeleter {
    void operator()(ggml_threadpool * t) const { ggml_threadpool_free(t); }
};
using Backend = std::unique_ptr<ggml_backend, BackendDeleter>;
using Buffer = std::unique_ptr<ggml_backend_buffer, BufferDeleter>;
using Context = std::unique_ptr<ggml_context, ContextDeleter>;
using Threadpool = std::unique_ptr<ggml_threadpool, ThreadpoolDeleter>;
