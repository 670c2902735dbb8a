#pragma once
// What the pass needs beyond the public install-id calls: whether it made the
// id itself, so that a pass stopped by the user takes its own id away again.

#include "telemetry/upload.hpp"

namespace telemetry::upload {

struct StoredId {
    std::string text;
    bool created = false;  // made and stored by this call
};

std::expected<StoredId, std::string> obtain_install_id(const std::filesystem::path& dir);

}  // namespace telemetry::upload
