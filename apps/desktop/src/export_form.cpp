/*
 * Turns the export form into a Request: there is none when the trimmed video path is blank, and a
 * blank audio path leaves audio unset.
 */
#include "desktop/export_form.hpp"

#include "base/text.hpp"

namespace desktop::export_ {

std::optional<Request> Form::request() const {
    const std::string out(base::text::trim(video));
    if (out.empty()) return std::nullopt;
    Request r;
    r.output = out;
    if (const std::string a(base::text::trim(audio)); !a.empty()) r.audio = std::filesystem::path(a);
    r.offset = offset;
    r.size = size;
    return r;
}

}  // namespace desktop::export_
