/*
 * Builds a whole SoundFont 2 file in memory as little-endian bytes and returns it for write_file
 * to store. SineFont holds the settings, and Bytes appends integers, four-letter tags and RIFF
 * chunks. sine_font fills three LIST chunks (INFO, sdta, pdta) and wraps them as the body of one
 * RIFF chunk of form sfbk. Each preset gets one bag with one generator pointing at instrument 0,
 * and that instrument's one zone loops sample 0.
 */
#pragma once
// A tiny SoundFont 2 made by the tests themselves: one looped sine sample
// that sounds at exactly 440 Hz for key 69, one instrument, and `presets`
// presets (programs 0, 1, ... of bank 0) that all play it.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace soundtest {

struct SineFont {
    std::string name = "Sine Test";  // INAM, stored as given
    int presets = 1;
    int periods = 20;        // length of the sample in periods of 100 frames
    std::uint32_t rate = 44000;  // with 100 frames a period: 440 Hz at key 69
    // Another id than "shdr" breaks the font past its preset headers.
    const char* sample_headers = "shdr";
};

// An append-only byte buffer that writes every multi-byte value low byte first, so u32(0x12345678)
// adds 78 56 34 12.
class Bytes {
public:
    std::vector<std::uint8_t> data;
    void u8(std::uint8_t v) { data.push_back(v); }
    void u16(std::uint16_t v) { u8(v & 0xff), u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); }
    void tag(const char* t) { data.insert(data.end(), t, t + 4); }
    // Writes exactly 20 bytes: a longer name is cut and a shorter one is padded with zeros, so a
    // name of 20 or more characters keeps no terminating zero.
    void name20(const std::string& s) {
        for (std::size_t i = 0; i < 20; ++i) u8(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    }
    // The size field counts the body only. An odd body gets one pad byte after it that the size
    // leaves out, so a 9-byte body takes 4 + 4 + 9 + 1 = 18 bytes.
    void chunk(const char* id, const Bytes& body) {
        tag(id);
        u32(static_cast<std::uint32_t>(body.data.size()));
        data.insert(data.end(), body.data.begin(), body.data.end());
        if (body.data.size() % 2) u8(0);
    }
    // A LIST chunk's body is its four-letter type followed by the sub-chunks, so the size written
    // is 4 more than body's.
    void list(const char* type, const Bytes& body) {
        Bytes b;
        b.tag(type);
        b.data.insert(b.data.end(), body.data.begin(), body.data.end());
        chunk("LIST", b);
    }
};

inline std::vector<std::uint8_t> sine_font(const SineFont& f = {}) {
    Bytes info;
    {
        Bytes v;
        v.u16(2), v.u16(1);
        info.chunk("ifil", v);
        Bytes eng;
        for (char c : std::string("EMU8000")) eng.u8(static_cast<std::uint8_t>(c));
        eng.u8(0);
        info.chunk("isng", eng);
        Bytes nm;
        for (char c : f.name) nm.u8(static_cast<std::uint8_t>(c));
        nm.u8(0);
        // The default name has 9 characters, which with the zero make 10 bytes, so no pad is
        // added; an 8-character name would get a second zero.
        if (nm.data.size() % 2) nm.u8(0);  // text chunks have an even length
        info.chunk("INAM", nm);
    }
    const std::uint32_t frames = static_cast<std::uint32_t>(f.periods) * 100;
    Bytes sdta;
    {
        Bytes smpl;
        // Each frame is one point of a 100-frame sine period with a peak of 24000, which fits
        // int16. The cast to uint16 keeps the two's-complement bits for u16.
        for (std::uint32_t i = 0; i < frames; ++i)
            smpl.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
                std::lround(24000.0 * std::sin(2.0 * M_PI * static_cast<double>(i % 100) / 100.0)))));
        // 46 zero points follow the sample, which is the padding SoundFont 2 asks for after each
        // sample.
        for (int i = 0; i < 46; ++i) smpl.u16(0);
        sdta.chunk("smpl", smpl);
    }
    Bytes pdta;
    {
        Bytes phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
        for (int p = 0; p < f.presets; ++p) {
            phdr.name20("Sine " + std::to_string(p));
            // Preset p is program p of bank 0 and starts at bag p, so each preset owns exactly one
            // bag.
            phdr.u16(static_cast<std::uint16_t>(p)), phdr.u16(0), phdr.u16(static_cast<std::uint16_t>(p));
            phdr.u32(0), phdr.u32(0), phdr.u32(0);
            // Bag p starts at generator p: each preset bag has one generator and no modulators.
            pbag.u16(static_cast<std::uint16_t>(p)), pbag.u16(0);
            pgen.u16(41), pgen.u16(0);  // instrument 0
        }
        // The terminal EOP record's bag index equals presets and marks where the last preset's
        // bags end. The terminal bag and generator below close their lists the same way.
        phdr.name20("EOP");
        phdr.u16(0), phdr.u16(0), phdr.u16(static_cast<std::uint16_t>(f.presets));
        phdr.u32(0), phdr.u32(0), phdr.u32(0);
        pbag.u16(static_cast<std::uint16_t>(f.presets)), pbag.u16(0);
        // These 10 zero bytes are one terminal modulator record, the only entry, since no bag uses
        // modulators.
        for (int i = 0; i < 10; ++i) pmod.u8(0);
        pgen.u16(0), pgen.u16(0);
        inst.name20("Sine"), inst.u16(0);
        inst.name20("EOI"), inst.u16(1);
        // Instrument zone 0 covers generators 0 and 1, and the terminal bag at 2 ends it. EOI's
        // bag index 1 ends the instrument's bags.
        ibag.u16(0), ibag.u16(0);
        ibag.u16(2), ibag.u16(0);
        for (int i = 0; i < 10; ++i) imod.u8(0);
        igen.u16(54), igen.u16(1);  // loop continuously
        igen.u16(53), igen.u16(0);  // sample 0 (the zone's last generator)
        igen.u16(0), igen.u16(0);
        shdr.name20("sine");
        // Sample 0 spans frames 0 to frames and loops from 100 to frames - 100. With 20 periods
        // that is 2000 frames and an 1800-frame loop of 18 whole periods, so the wave joins
        // without a step. Played at f.rate, 44000 / 100 frames gives 440 Hz.
        shdr.u32(0), shdr.u32(frames), shdr.u32(100), shdr.u32(frames - 100), shdr.u32(f.rate);
        // Original key 69, no pitch correction, no linked sample, and sample type 1 (mono).
        shdr.u8(69), shdr.u8(0), shdr.u16(0), shdr.u16(1);
        shdr.name20("EOS");
        // The EOS record is 20 name bytes plus 26 zeros, matching the 46 bytes of the sample
        // header above (20 + 5 × 4 + 1 + 1 + 2 + 2).
        for (int i = 0; i < 26; ++i) shdr.u8(0);
        pdta.chunk("phdr", phdr), pdta.chunk("pbag", pbag), pdta.chunk("pmod", pmod);
        pdta.chunk("pgen", pgen), pdta.chunk("inst", inst), pdta.chunk("ibag", ibag);
        pdta.chunk("imod", imod), pdta.chunk("igen", igen), pdta.chunk(f.sample_headers, shdr);
    }
    Bytes body;
    body.tag("sfbk");
    body.list("INFO", info);
    body.list("sdta", sdta);
    body.list("pdta", pdta);
    Bytes file;
    file.chunk("RIFF", body);
    return file.data;
}

// Replaces any file at path with the bytes, written unchanged.
inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace soundtest
