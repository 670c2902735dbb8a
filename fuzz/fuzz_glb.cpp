// Any bytes given to the GLB reader give a mesh or an error text, never a crash,
// and a mesh it returns always holds whole triangles over its own vertices.
// Seeds: the key models as tools/key_models.py writes them.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "render/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto mesh = render::models::Mesh::from_glb(std::span<const std::uint8_t>(data, size));
    if (!mesh) {
        if (mesh.error().message.empty()) std::abort();
        return 0;
    }
    if (mesh->normals.size() != mesh->positions.size() || mesh->indices.size() % 3 != 0) std::abort();
    for (auto i : mesh->indices) {
        if (i >= mesh->positions.size()) std::abort();
    }
    return 0;
}
