// The GLB reader, the embedded key models and their front centres.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "render/models.hpp"

namespace {

using render::models::Mesh;
using render::models::Vec3;
using Bytes = std::vector<std::uint8_t>;

// Appends the value low byte first, the order GLB uses, so 0x12345678 goes in as 78 56 34 12.
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads four bytes at `at`, low byte first. The top byte is widened to 32 bits before its 24-bit
// shift, so a byte of 0x80 or more does not shift into the sign bit of an int. The span is indexed
// unchecked, so `at + 3` must lie inside it.
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// A GLB file from JSON text (padded with `pad` to a multiple of 4) and binary data.
Bytes glb(const std::string& text, const Bytes& bin, char pad = ' ') {
    // GLB chunk lengths are multiples of 4, so the JSON text is padded. The `pad` argument lets
    // the cases below pad with zero bytes instead of spaces.
    std::string json = text;
    while (json.size() % 4 != 0) json.push_back(pad);
    Bytes out;
    put_u32(out, 0x46546C67);
    put_u32(out, 2);
    // The 28 covers the 12-byte file header and two 8-byte chunk headers. JSON text starts at byte
    // 20, and the binary chunk header at 20 plus the JSON length. The binary data is not padded:
    // the triangle's 78 bytes go in as they are.
    put_u32(out, static_cast<std::uint32_t>(28 + json.size() + bin.size()));
    put_u32(out, static_cast<std::uint32_t>(json.size()));
    put_u32(out, 0x4E4F534A);
    out.insert(out.end(), json.begin(), json.end());
    put_u32(out, static_cast<std::uint32_t>(bin.size()));
    put_u32(out, 0x004E4942);
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
}

// One triangle: 3 positions (36 bytes), 3 normals (36 bytes), 3 indices (6 bytes).
Bytes triangle_bin(std::vector<std::uint16_t> indices = {0, 1, 2}) {
    // The layout is positions at byte 0, normals at 36 and indices at 72, 78 bytes in all,
    // matching the view offsets in `triangle_doc`. Passing more than three indices makes the
    // buffer longer.
    Bytes b;
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const float nrm[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    // `bit_cast` keeps the float's IEEE bits, so each float is stored exactly as four
    // little-endian bytes.
    for (float f : pos) put_u32(b, std::bit_cast<std::uint32_t>(f));
    for (float f : nrm) put_u32(b, std::bit_cast<std::uint32_t>(f));
    for (auto i : indices) {
        b.push_back(static_cast<std::uint8_t>(i));
        b.push_back(static_cast<std::uint8_t>(i >> 8));
    }
    return b;
}

// The document has no buffers, component types or accessor types, and the minimal-file case still
// reads, so the reader needs none of them. `index_count` only replaces the count of accessor 2,
// through a JSON Patch.
nlohmann::json triangle_doc(int index_count = 3) {
    return nlohmann::json::parse(R"({
      "asset": {"version": "2.0"},
      "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2}]}],
      "bufferViews": [{"byteOffset": 0}, {"byteOffset": 36}, {"byteOffset": 72}],
      "accessors": [{"bufferView": 0, "count": 3}, {"bufferView": 1, "count": 3},
                    {"bufferView": 2, "count": 3}]
    })")
        .patch(nlohmann::json::parse(R"([{"op": "replace", "path": "/accessors/2/count", "value": )" +
                                     std::to_string(index_count) + "}]"));
}

// Success maps to "(read)", so each case compares one string whether the reader accepts the bytes
// or rejects them.
std::string read_error(const Bytes& bytes) {
    auto mesh = Mesh::from_glb(bytes);
    return mesh ? std::string("(read)") : mesh.error().message;
}

TEST(GlbReader, ReadsAMinimalFile) {
    auto mesh = Mesh::from_glb(glb(triangle_doc().dump(), triangle_bin()));
    ASSERT_TRUE(mesh) << mesh.error().message;
    EXPECT_EQ(mesh->positions, (std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    EXPECT_EQ(mesh->normals, (std::vector<Vec3>(3, Vec3{0, 0, 1})));
    EXPECT_EQ(mesh->indices, (std::vector<std::uint16_t>{0, 1, 2}));
}

TEST(GlbReader, RejectsBrokenHeadersAndChunks) {
    const Bytes good = glb(triangle_doc().dump(), triangle_bin());
    // The padded JSON length at byte 12 fixes where the binary chunk header starts, at 20 plus
    // that length. The truncation points below are derived from it.
    const std::uint32_t json_length = get_u32(good, 12);
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    auto prefix = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    // Cut points and the first offset reported: 3 bytes cannot hold the magic, so byte 0; 7 bytes
    // lack the version, so byte 4. Prefixes of 8 and 15 both report byte 12, because the total
    // length at byte 8 is not read. A JSON length of 0xFFFFFFFF runs past the end. Setting the top
    // byte of the binary length to 0x7F does the same for the binary chunk.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, "truncated at byte 0"},
        {prefix(3), "truncated at byte 0"},
        {with([](Bytes& b) { b[0] = 'G'; }), "not a glTF 2 binary"},
        {prefix(7), "truncated at byte 4"},
        {with([](Bytes& b) { b[4] = 1; }), "not a glTF 2 binary"},
        {prefix(8), "truncated at byte 12"},
        {prefix(15), "truncated at byte 12"},
        {prefix(20 + json_length - 1), "truncated JSON chunk"},
        {with([](Bytes& b) { b[12] = 0xFF, b[13] = 0xFF, b[14] = 0xFF, b[15] = 0xFF; }), "truncated JSON chunk"},
        {prefix(20 + json_length), "truncated at byte " + std::to_string(json_length + 20)},
        {prefix(20 + json_length + 3), "truncated at byte " + std::to_string(json_length + 20)},
        {prefix(good.size() - 1), "truncated binary chunk"},
        {with([&](Bytes& b) { b[20 + json_length + 3] = 0x7F; }), "truncated binary chunk"},
    };
    // The byte count printed on failure tells which case failed, since several cases expect the
    // same message.
    for (const auto& [bytes, message] : cases) EXPECT_EQ(read_error(bytes), message) << bytes.size() << " bytes";
}

TEST(GlbReader, IgnoresTotalLengthAndChunkTypes) {
    Bytes b = glb(triangle_doc().dump(), triangle_bin());
    const std::uint32_t json_length = get_u32(b, 12);
    b[8] = 3;                     // total length
    b[16] = 'X';                  // JSON chunk type
    b[20 + json_length + 4] = 'Y';  // binary chunk type
    // The file still reads, so the reader finds the JSON and binary chunks by their order alone.
    EXPECT_EQ(read_error(b), "(read)");
}

TEST(GlbReader, JsonChunkErrorsCarryThePlace) {
    // Space padding is whitespace after the value and reads.
    EXPECT_EQ(read_error(glb(triangle_doc().dump() + "   ", triangle_bin())), "(read)");
    // Each case's length fixes how much padding is added. The 7-character `{"a": }` gets one
    // space, and the error is reported at column 7, its closing brace. `{} ` gets one zero byte,
    // and column 4 is that byte. The messages are matched as substrings, not compared whole.
    const std::vector<std::tuple<std::string, char, std::string>> cases = {
        {R"({"a": })", ' ', "parse error at line 1, column 7"},
        {"{}\n  x", ' ', "parse error at line 2"},
        {"{} ", '\0', "parse error at line 1, column 4"},  // zero padding is not whitespace
        {"{\"a\":1}", '\0', "unexpected zero byte"},
    };
    for (const auto& [text, pad, fragment] : cases) {
        // These cases use an empty binary chunk; every text here fails while the JSON is parsed.
        auto message = read_error(glb(text, {}, pad));
        EXPECT_NE(message.find(fragment), std::string::npos) << text << " -> " << message;
    }
    // A zero byte inside the text is caught too, not taken as the end of input.
    std::string embedded = triangle_doc().dump();
    // The zero byte goes just before the final brace, so it sits inside the object rather than in
    // the padding.
    embedded.insert(embedded.size() - 1, 1, '\0');
    EXPECT_NE(read_error(glb(embedded, triangle_bin())).find("zero byte"), std::string::npos);
}

TEST(GlbReader, AccessorErrors) {
    using nlohmann::json;
    // Each case patches the triangle document and pairs it with the same 78-byte binary data.
    auto patched = [](const char* patch) { return triangle_doc().patch(json::parse(patch)).dump(); };
    // An index that is a float, negative, a string, or inside a malformed mesh list reports
    // "missing accessor". A NORMAL index past the accessor list reports "missing view". Accessor 2
    // spans bytes 72 to 78, so an offset of 1 or a count of 4 falls outside. A count of
    // 1537228672809129302 times 12 wraps to exactly 8. An offset of 2^64-1 plus 2 wraps to 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {patched(R"([{"op":"remove","path":"/meshes/0/primitives/0/indices"}])"), "missing accessor"},
        {patched(R"([{"op":"replace","path":"/meshes/0/primitives/0/indices","value":2.0}])"), "missing accessor"},
        {patched(R"([{"op":"replace","path":"/meshes/0/primitives/0/indices","value":-1}])"), "missing accessor"},
        {patched(R"([{"op":"replace","path":"/meshes/0/primitives/0/indices","value":"2"}])"), "missing accessor"},
        {patched(R"([{"op":"replace","path":"/meshes","value":{"primitives":[]}}])"), "missing accessor"},
        {patched(R"([{"op":"replace","path":"/meshes/0/primitives","value":[]}])"), "missing accessor"},
        {"[1, 2]", "missing accessor"},
        {patched(R"([{"op":"replace","path":"/meshes/0/primitives/0/attributes/NORMAL","value":7}])"), "missing view"},
        {patched(R"([{"op":"remove","path":"/accessors/0/bufferView"}])"), "missing view"},
        {patched(R"([{"op":"replace","path":"/accessors/0/bufferView","value":1e0}])"), "missing view"},
        {patched(R"([{"op":"remove","path":"/accessors/1/count"}])"), "missing count"},
        {patched(R"([{"op":"replace","path":"/accessors/2/count","value":-3}])"), "missing count"},
        // The index accessor ends exactly at the end of the data; a byte more is outside.
        {patched(R"([{"op":"add","path":"/accessors/2/byteOffset","value":1}])"), "accessor outside the buffer"},
        {patched(R"([{"op":"replace","path":"/accessors/2/count","value":4}])"), "accessor outside the buffer"},
        {patched(R"([{"op":"replace","path":"/accessors/0/count","value":18446744073709551615}])"),
         "accessor outside the buffer"},
        {patched(R"([{"op":"replace","path":"/accessors/0/count","value":1537228672809129302}])"),
         "accessor outside the buffer"},  // 12 x count wraps to a small number
        {patched(R"([{"op":"replace","path":"/bufferViews/2/byteOffset","value":18446744073709551615},
                     {"op":"add","path":"/accessors/2/byteOffset","value":2}])"),
         "accessor outside the buffer"},  // the two offsets wrap
        {patched(R"([{"op":"replace","path":"/accessors/1/count","value":2}])"), "normals and positions differ in count"},
        {patched(R"([{"op":"replace","path":"/accessors/2/count","value":2}])"),
         "indices are not triangles over the vertices"},
        // A missing or malformed view offset counts as 0.
        {patched(R"([{"op":"replace","path":"/bufferViews/0","value":{"byteOffset":-4}}])"), "(read)"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(glb(text, triangle_bin())), message) << text;
}

TEST(GlbReader, IndicesMustLieBelowTheVertexCount) {
    // Index 3 is not below the three vertices, so it is rejected.
    EXPECT_EQ(read_error(glb(triangle_doc().dump(), triangle_bin({0, 1, 3}))),
              "indices are not triangles over the vertices");
    // A degenerate triangle of one repeated index still reads; only the index range and the
    // multiple-of-3 count are checked.
    EXPECT_EQ(read_error(glb(triangle_doc().dump(), triangle_bin({2, 2, 2}))), "(read)");
}

TEST(GlbReader, EmptyListsRead) {
    auto doc = triangle_doc();
    for (auto& a : doc["accessors"]) a["count"] = 0;
    for (auto& v : doc["bufferViews"]) v["byteOffset"] = 0;
    // With every count at zero, an empty binary chunk is enough; empty lists are not an error.
    auto mesh = Mesh::from_glb(glb(doc.dump(), {}));
    ASSERT_TRUE(mesh) << mesh.error().message;
    EXPECT_TRUE(mesh->positions.empty() && mesh->normals.empty() && mesh->indices.empty());
}

// --- The embedded models ---

struct Expected {
    // One row per embedded model, in model-index order. The name is both the generator's file stem
    // and the node and mesh name.
    const char* name;
    std::size_t vertices, triangles;
    Vec3 min, max;
    // This equals vertices times 24 (positions and normals) plus triangles times 6. For white-none
    // that is 36 × 24 + 20 × 6 = 984.
    std::size_t bin_bytes;
};

// The loops index this table with every m below `kModelCount`, so it must have at least that many
// rows.
const Expected kModels[] = {
    {"white-none", 36, 20, {-11.25f, 0, 0}, {11.25f, 20, 151}, 984},
    {"white-left", 48, 28, {-15.564f, 0, 0}, {6.936f, 20, 151}, 1320},
    {"white-right", 48, 28, {-6.936f, 0, 0}, {15.564f, 20, 151}, 1320},
    {"white-both", 60, 36, {-11.238f, 0, 0}, {11.263f, 20, 151}, 1656},
    {"black", 729, 350, {-6.0f, 0, 0}, {6.0f, 32.001f, 101.0002f}, 19596},
};

TEST(EmbeddedModels, MatchTheGenerator) {
    // The process id in the directory name keeps concurrent runs from writing into the same place.
    auto dir = std::filesystem::path(::testing::TempDir()) / ("key_models_" + std::to_string(::getpid()));
    std::string script = std::string(NIVRA_SOURCE_DIR) + "/tools/key_models.py";
    std::string out = dir.string();
    // `posix_spawn` takes non-const `char*` arguments, hence the cast on the literal and `data()`
    // on the strings. `environ` passes this process's environment to the script.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), out.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (std::size_t m = 0; m < render::models::kModelCount; ++m) {
        std::ifstream in(dir / (std::string(kModels[m].name) + ".glb"), std::ios::binary);
        // If the file is missing, the stream reads nothing, and the empty result fails the
        // comparison below.
        Bytes generated{std::istreambuf_iterator<char>(in), {}};
        auto embedded = render::models::model_glb(m);
        // The four-iterator `std::equal` also compares lengths, so a shorter or longer generated
        // file fails.
        EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), generated.begin(), generated.end()))
            << kModels[m].name << ": embedded " << embedded.size() << " bytes, generated " << generated.size();
    }
    std::filesystem::remove_all(dir);
}

TEST(EmbeddedModels, FileLayout) {
    for (std::size_t m = 0; m < render::models::kModelCount; ++m) {
        const auto& e = kModels[m];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(render::models::model_name(m), e.name);
        auto bytes = render::models::model_glb(m);
        ASSERT_GE(bytes.size(), 28u);
        EXPECT_EQ(get_u32(bytes, 0), 0x46546C67u);
        EXPECT_EQ(get_u32(bytes, 4), 2u);
        // The reader ignores this field, but the embedded files still carry the true total length.
        EXPECT_EQ(get_u32(bytes, 8), bytes.size());
        const std::uint32_t j = get_u32(bytes, 12);
        EXPECT_EQ(j % 4, 0u);
        EXPECT_EQ(get_u32(bytes, 16), 0x4E4F534Au);
        EXPECT_EQ(get_u32(bytes, 20 + j), e.bin_bytes);
        EXPECT_EQ(get_u32(bytes, 24 + j), 0x004E4942u);
        // The header, the JSON text and the binary chunk account for every byte; nothing trails
        // the binary data.
        EXPECT_EQ(28 + j + e.bin_bytes, bytes.size());

        auto doc = nlohmann::json::parse(bytes.begin() + 20, bytes.begin() + 20 + j);
        EXPECT_EQ(doc["asset"]["version"], "2.0");
        EXPECT_EQ(doc["scene"], 0);
        EXPECT_EQ(doc["scenes"][0]["nodes"], nlohmann::json::array({0}));
        EXPECT_EQ(doc["nodes"][0]["name"], e.name);
        EXPECT_EQ(doc["nodes"][0]["mesh"], 0);
        EXPECT_EQ(doc["meshes"][0]["name"], e.name);
        EXPECT_EQ(doc["meshes"][0]["primitives"][0],
                  nlohmann::json::parse(R"({"attributes":{"POSITION":0,"NORMAL":1},"indices":2})"));
        EXPECT_EQ(doc["buffers"][0]["byteLength"], e.bin_bytes);
        // Each position or normal is three floats, 12 bytes. For white-none the views are (0,
        // 432), (432, 432) and (864, 120).
        const std::size_t pos = e.vertices * 12;
        const std::size_t views[3][3] = {{0, pos, 34962}, {pos, pos, 34962}, {2 * pos, e.triangles * 6, 34963}};
        for (int v = 0; v < 3; ++v) {
            EXPECT_EQ(doc["bufferViews"][v]["byteOffset"], views[v][0]);
            EXPECT_EQ(doc["bufferViews"][v]["byteLength"], views[v][1]);
            EXPECT_EQ(doc["bufferViews"][v]["target"], views[v][2]);
        }
        const auto& acc = doc["accessors"];
        // 5126 and 5123 are the glTF codes for float and unsigned-short components.
        EXPECT_EQ(acc[0]["componentType"], 5126);
        EXPECT_EQ(acc[0]["type"], "VEC3");
        EXPECT_EQ(acc[0]["count"], e.vertices);
        EXPECT_EQ(acc[1]["componentType"], 5126);
        EXPECT_FALSE(acc[1].contains("min"));
        EXPECT_EQ(acc[2]["componentType"], 5123);
        EXPECT_EQ(acc[2]["type"], "SCALAR");
        EXPECT_EQ(acc[2]["count"], e.triangles * 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(acc[0]["min"][i].get<float>(), e.min[i]);
            EXPECT_EQ(acc[0]["max"][i].get<float>(), e.max[i]);
        }
        // The JSON text is padded with spaces, not zeros.
        std::string text(bytes.begin() + 20, bytes.begin() + 20 + j);
        // A zero pad byte would be rejected by the reader, as the JSON chunk cases show.
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(EmbeddedModels, ReadWithTheirCountsAndBounds) {
    for (std::size_t m = 0; m < render::models::kModelCount; ++m) {
        const auto& e = kModels[m];
        SCOPED_TRACE(e.name);
        auto mesh = Mesh::from_glb(render::models::model_glb(m));
        ASSERT_TRUE(mesh) << mesh.error().message;
        EXPECT_EQ(mesh->positions.size(), e.vertices);
        EXPECT_EQ(mesh->normals.size(), e.vertices);
        EXPECT_EQ(mesh->indices.size(), e.triangles * 3);
        // Starting at plus and minus infinity lets the first position set both bounds. The bounds
        // are then compared exactly with the accessor min and max in the table.
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (const auto& p : mesh->positions) {
            for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
        }
        EXPECT_EQ(lo, e.min);
        EXPECT_EQ(hi, e.max);
    }
}

Vec3 sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(Vec3 a, Vec3 b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Accumulates in double so that summing hundreds of small volumes stays close to exact.
double dot(Vec3 a, Vec3 b) { return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2]; }

// Every model is a closed solid wound counter-clockwise seen from outside: each
// directed edge appears once and its reverse once, the enclosed volume is
// positive, and every triangle faces the way its vertex normals point.
TEST(EmbeddedModels, AreClosedOutwardWoundSolids) {
    for (std::size_t m = 0; m < render::models::kModelCount; ++m) {
        SCOPED_TRACE(kModels[m].name);
        const Mesh mesh = render::models::embedded_mesh(m);
        // Edges are keyed by positions, not indices, so that edges shared by duplicated vertices
        // (same place, different normals) still pair up.
        std::map<std::pair<Vec3, Vec3>, int> edges;
        double volume = 0;
        for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
            const std::size_t ids[3] = {mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2]};
            const Vec3 a = mesh.positions[ids[0]], b = mesh.positions[ids[1]], c = mesh.positions[ids[2]];
            ++edges[{a, b}], ++edges[{b, c}], ++edges[{c, a}];
            const Vec3 face = cross(sub(b, a), sub(c, a));
            // Each triangle adds the signed volume of the tetrahedron it forms with the origin.
            // The sum is the enclosed volume, positive when faces wind counter-clockwise from
            // outside.
            volume += dot(a, cross(b, c)) / 6;
            for (auto id : ids) EXPECT_GT(dot(face, mesh.normals[id]), 0) << "triangle " << t / 3;
        }
        for (const auto& [edge, count] : edges) {
            auto reverse = edges.find({edge.second, edge.first});
            // A count of 1 for each directed edge and for its reverse means every edge joins
            // exactly two faces with opposite winding.
            ASSERT_EQ(count, 1);
            ASSERT_NE(reverse, edges.end());
            ASSERT_EQ(reverse->second, 1);
        }
        EXPECT_GT(volume, 0);
    }
}

TEST(EmbeddedModels, WhiteKeysAreFlatShadedWithAxisNormals) {
    // Models 0 to 3 in the table are the white keys.
    for (std::size_t m = 0; m < 4; ++m) {
        const Mesh mesh = render::models::embedded_mesh(m);
        for (const auto& n : mesh.normals) {
            int axes = 0;
            // A component of exactly ±1 adds 1, exactly 0 adds 0, and anything else adds 10. So
            // the sum is 1 only for a unit axis vector: (0, 1, 0) gives 1, while (0.6, 0.8, 0)
            // gives 20.
            for (float c : n) axes += (c == 1.0f || c == -1.0f) ? 1 : (c == 0.0f ? 0 : 10);
            EXPECT_EQ(axes, 1) << kModels[m].name;
        }
    }
}

TEST(EmbeddedModels, HeadCentres) {
    // For white-left, white-right and white-both, the expected value is the midpoint of their x
    // bounds; white-both gives 0.0125. The symmetric white-none and black models give 0.
    const float expected[5] = {0.0f, (-15.564f + 6.936f) * 0.5f, (-6.936f + 15.564f) * 0.5f,
                               (-11.238f + 11.263f) * 0.5f, 0.0f};
    // The equality is exact, so the expected values use the same float arithmetic as the bounds
    // table.
    for (std::uint32_t m = 0; m < 5; ++m) EXPECT_EQ(render::scene::model_head_centre(m), expected[m]) << m;
    EXPECT_EQ(render::scene::model_head_centre(1), -render::scene::model_head_centre(2));
    EXPECT_GT(render::scene::model_head_centre(3), 0.0f);
}

TEST(FrontCentre, SkipsNaNAndTakesTheFrontMillimetre) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto centre = [](std::vector<Vec3> positions) {
        Mesh mesh;
        mesh.positions = std::move(positions);
        return render::models::front_centre(mesh);
    };
    // A mesh with no positions gives 0.
    EXPECT_EQ(centre({}), 0.0f);
    // Only points strictly within 1 mm of the front count.
    EXPECT_EQ(centre({{-9, 0, 0}, {1, 0, 10}, {3, 0, 9.5f}, {40, 0, 9}}), 2.0f);
    // The points with a NaN x or a NaN z are skipped. The front is z = 10, and the remaining x
    // values 4 and 6 give 5.
    EXPECT_EQ(centre({{-2, 0, nan}, {nan, 0, 10}, {4, 0, 10}, {6, 0, 9.5f}}), 5.0f);
}

}  // namespace
