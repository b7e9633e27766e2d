/*
 * Compiles a route's path once into a prefix, a literal or a list of segments, and then walks
 * request paths against it. The prefix and literal forms are settled by one string comparison;
 * only patterns with parameters are compared segment by segment. A walk reports how far a path
 * agreed as well as whether it matched, so a caller can tell a bad parameter from a different
 * route.
 */
#include "service/http/path_pattern.h"

#include <algorithm>

namespace http {

namespace {

// "/a/b" -> "a", "b"; "/" -> "".
std::vector<std::string_view> segments_of(std::string_view path) {
    // The leading slash is skipped, and the loop runs while start equals the size so that a
    // trailing slash yields an empty last segment: "/a/" gives "a" and "".
    std::vector<std::string_view> parts;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// param() returns a reference, so its empty answer must outlive the call.
const std::string kNone;

}  // namespace

const std::string& PathArgs::param(std::string_view name) const {
    for (const auto& [key, value] : values_) {
        if (key == name) return value;
    }
    return kNone;
}

void PathArgs::add(std::string_view name, std::string_view value) {
    values_.emplace_back(name, value);
}

PathPattern::PathPattern(std::string text, const std::vector<PathParameter>* parameters)
    : text_(std::move(text)) {
    prefix_ = !text_.empty() && text_.back() == '*';
    if (prefix_) return;
    for (std::string_view part : segments_of(text_)) {
        Segment segment;
        if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
            const std::string_view name = part.substr(1, part.size() - 2);
            // Stands in for a name not in the list: its validator refuses every segment, so the
            // walk ends with a refusal and no match.
            static const PathParameter kUnknown{"", [](std::string_view) { return false; },
                                                "not_found"};
            segment.parameter = &kUnknown;
            if (parameters) {
                for (const PathParameter& candidate : *parameters) {
                    // Points into the caller's vector, which must therefore outlive the pattern
                    // and keep its elements in place.
                    if (candidate.name == name) segment.parameter = &candidate;
                }
            }
            literal_ = false;
        } else {
            segment.literal = std::string(part);
        }
        segments_.push_back(std::move(segment));
    }
}

PathPattern::Walk PathPattern::walk(std::string_view path, PathArgs* args) const {
    Walk walk;
    if (prefix_) {
        const std::string_view prefix = std::string_view(text_).substr(0, text_.size() - 1);
        walk.matches = walk.shaped = walk.along = path.substr(0, prefix.size()) == prefix;
        return walk;
    }
    if (literal_) {
        walk.matches = walk.shaped = walk.along = path == text_;
        return walk;
    }
    const std::vector<std::string_view> parts = segments_of(path);
    const size_t shared = std::min(parts.size(), segments_.size());
    for (size_t i = 0; i < shared; ++i) {
        const Segment& segment = segments_[i];
        if (!segment.parameter) {
            if (segment.literal != parts[i]) return walk;
            continue;
        }
        // The first refusal is kept and the walk goes on, since a later literal may still show
        // that the path belongs to another pattern.
        if (!walk.refusal && !segment.parameter->valid(parts[i])) {
            walk.refusal = segment.parameter->refusal;
        }
    }
    walk.along = true;
    if (parts.size() != segments_.size()) return walk;
    walk.shaped = true;
    // args stays untouched unless all parameters are valid.
    if (args && !walk.refusal) {
        for (size_t i = 0; i < shared; ++i) {
            if (segments_[i].parameter) args->add(segments_[i].parameter->name, parts[i]);
        }
    }
    walk.matches = walk.refusal == nullptr;
    return walk;
}

}  // namespace http
