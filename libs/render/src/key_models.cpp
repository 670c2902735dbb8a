// The five key models embedded in the program and the front centres derived from
// them.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "render/models.hpp"

namespace render::models {
namespace embedded_data {
// One GLB byte span per model, indexed by the same model number as the names below.
extern const std::span<const std::uint8_t> files[5];
}

namespace {

// Prints the message and aborts; used where a bad index or an unreadable embedded file leaves no
// way to continue.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void check_model(std::size_t model) {
    if (model >= kModelCount) stop("key model index " + std::to_string(model) + " is out of range");
}

}  // namespace

std::string_view model_name(std::size_t model) {
    static constexpr std::string_view names[kModelCount] = {"white-none", "white-left", "white-right",
                                                            "white-both", "black"};
    check_model(model);
    return names[model];
}

std::span<const std::uint8_t> model_glb(std::size_t model) {
    check_model(model);
    return embedded_data::files[model];
}

// Decodes a model's embedded GLB; a parse failure aborts, since these bytes are built into the
// program.
Mesh embedded_mesh(std::size_t model) {
    auto mesh = Mesh::from_glb(model_glb(model));
    if (!mesh) stop("the embedded key models are the canonical files: " + mesh.error().message);
    return std::move(*mesh);
}

}  // namespace render::models

namespace render::scene {

// Returns a model's front centre in model units, which append_modelled_keys scales by the width
// factor; the first call decodes every embedded mesh to fill the table.
float model_head_centre(std::uint32_t model) {
    // Filled once; concurrent first callers wait for the one that fills it.
    static const std::array<float, models::kModelCount> centres = [] {
        std::array<float, models::kModelCount> out{};
        for (std::size_t m = 0; m < out.size(); ++m) out[m] = models::front_centre(models::embedded_mesh(m));
        return out;
    }();
    // Indices past the table abort rather than read beyond it.
    if (model >= centres.size()) {
        std::fprintf(stderr, "key model index %u is out of range\n", model);
        std::abort();
    }
    return centres[model];
}

}  // namespace render::scene
