// GLB reader for the key models. Everything read from the file is bounds-checked
// before use; no length the file claims is trusted for an allocation beyond what
// the file itself holds.

#include "render/models.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace render::models {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t kMagic = 0x46546C67;  // "glTF"

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

float f32_at(std::span<const std::uint8_t> b, std::size_t at) { return std::bit_cast<float>(u32_at(b, at)); }

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Object member lookup that yields nullptr for a missing key or a value that is
// not an object, so a chain of lookups never throws.
const json* member(const json* value, const char* key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

const json* element(const json* value, std::uint64_t index) {
    if (value == nullptr || !value->is_array() || index >= value->size()) return nullptr;
    return &(*value)[static_cast<std::size_t>(index)];
}

// A JSON number written without fraction or exponent and not negative.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Drops the library's "[json.exception.parse_error.101] " tag from its message.
std::string json_message(const std::string& what) {
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

// The JSON library treats a zero byte as the end of its input, so a chunk padded
// with zeros would read as valid. A zero byte is never valid JSON: report it at
// its place, in the library's own style.
std::optional<std::string> zero_byte_error(std::span<const std::uint8_t> text) {
    const void* zero = std::memchr(text.data(), 0, text.size());
    if (zero == nullptr) return std::nullopt;
    std::size_t at = static_cast<const std::uint8_t*>(zero) - text.data();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": syntax error - unexpected zero byte; expected end of input";
}

// Reads one accessor as `count` tightly packed elements of `size` bytes.
// `out` receives the element offsets' decoded values through `decode`.
template <typename T, typename Decode>
std::expected<std::vector<T>, Error> read_accessor(const json& doc, const json* reference,
                                                   std::span<const std::uint8_t> bin, std::uint64_t size,
                                                   Decode decode) {
    auto index = non_negative_integer(reference);
    if (!index) return fail("missing accessor");
    const json* accessor = element(member(&doc, "accessors"), *index);
    auto view_index = non_negative_integer(member(accessor, "bufferView"));
    if (!view_index) return fail("missing view");
    auto count = non_negative_integer(member(accessor, "count"));
    if (!count) return fail("missing count");
    const json* view = element(member(&doc, "bufferViews"), *view_index);

    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t view_offset = non_negative_integer(member(view, "byteOffset")).value_or(0);
    std::uint64_t accessor_offset = non_negative_integer(member(accessor, "byteOffset")).value_or(0);
    if (view_offset > kMax - accessor_offset) return fail("accessor outside the buffer");
    std::uint64_t start = view_offset + accessor_offset;
    if (*count > kMax / size) return fail("accessor outside the buffer");
    std::uint64_t length = *count * size;
    if (start > kMax - length || start + length > bin.size()) return fail("accessor outside the buffer");

    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) out.push_back(decode(bin, static_cast<std::size_t>(start + i * size)));
    return out;
}

}  // namespace

std::expected<Mesh, Error> Mesh::from_glb(std::span<const std::uint8_t> bytes) {
    const std::uint64_t n = bytes.size();
    if (n < 4) return fail("truncated at byte 0");
    if (u32_at(bytes, 0) != kMagic) return fail("not a glTF 2 binary");
    if (n < 8) return fail("truncated at byte 4");
    if (u32_at(bytes, 4) != 2) return fail("not a glTF 2 binary");
    if (n < 16) return fail("truncated at byte 12");
    // The total length (byte 8) and the chunk types are not needed to read the mesh.
    const std::uint64_t json_length = u32_at(bytes, 12);
    if (n < 20 + json_length) return fail("truncated JSON chunk");

    auto text = bytes.subspan(20, static_cast<std::size_t>(json_length));
    if (auto zero = zero_byte_error(text)) return fail(*zero);
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(json_message(e.what()));
    }

    const std::uint64_t bin_at = json_length + 20;
    if (n < bin_at + 4) return fail("truncated at byte " + std::to_string(bin_at));
    const std::uint64_t bin_length = u32_at(bytes, static_cast<std::size_t>(bin_at));
    if (n < bin_at + 8 + bin_length) return fail("truncated binary chunk");
    auto bin = bytes.subspan(static_cast<std::size_t>(bin_at + 8), static_cast<std::size_t>(bin_length));

    const json* primitive = element(member(element(member(&doc, "meshes"), 0), "primitives"), 0);
    const json* attributes = member(primitive, "attributes");

    auto vec3 = [](std::span<const std::uint8_t> b, std::size_t at) {
        return Vec3{f32_at(b, at), f32_at(b, at + 4), f32_at(b, at + 8)};
    };
    auto u16 = [](std::span<const std::uint8_t> b, std::size_t at) {
        return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    };

    Mesh mesh;
    auto positions = read_accessor<Vec3>(doc, member(attributes, "POSITION"), bin, 12, vec3);
    if (!positions) return std::unexpected(positions.error());
    auto normals = read_accessor<Vec3>(doc, member(attributes, "NORMAL"), bin, 12, vec3);
    if (!normals) return std::unexpected(normals.error());
    auto indices = read_accessor<std::uint16_t>(doc, member(primitive, "indices"), bin, 2, u16);
    if (!indices) return std::unexpected(indices.error());
    mesh.positions = std::move(*positions);
    mesh.normals = std::move(*normals);
    mesh.indices = std::move(*indices);

    if (mesh.normals.size() != mesh.positions.size()) return fail("normals and positions differ in count");
    if (mesh.indices.size() % 3 != 0) return fail("indices are not triangles over the vertices");
    for (auto i : mesh.indices) {
        if (i >= mesh.positions.size()) return fail("indices are not triangles over the vertices");
    }
    return mesh;
}

float front_centre(const Mesh& mesh) {
    if (mesh.positions.empty()) return 0.0f;
    float front = std::numeric_limits<float>::lowest();
    for (const auto& p : mesh.positions) {
        if (!std::isnan(p[2]) && p[2] > front) front = p[2];
    }
    const float near_front = front - 1.0f;
    float lo = std::numeric_limits<float>::max();
    float hi = std::numeric_limits<float>::lowest();
    for (const auto& p : mesh.positions) {
        if (!(p[2] > near_front) || std::isnan(p[0])) continue;
        if (p[0] < lo) lo = p[0];
        if (p[0] > hi) hi = p[0];
    }
    return (lo + hi) * 0.5f;
}

}  // namespace render::models
