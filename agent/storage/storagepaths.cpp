#include "storage/storagepaths.h"

#include <map>

#include <fmt/format.h>

#include "os/errors/error.h"

namespace zorv::storage {

namespace {

constexpr char kImage[] = "image";
constexpr char kPoint[] = "point";
constexpr char kSet[] = "set";

}  // namespace

StoragePaths::StoragePaths(path root) : m_root(std::move(root)) {}

StoragePaths::path StoragePaths::header() const { return m_root / ".qyre.storage"; }
StoragePaths::path StoragePaths::HeaderV1() const { return m_root / ".qyre.uuid"; }

StoragePaths::path StoragePaths::image() const { return m_root / kImage; }
StoragePaths::path StoragePaths::point() const { return m_root / kPoint; }
// Recovery chains were called sets when the format was laid down.
StoragePaths::path StoragePaths::chain() const { return m_root / kSet; }
StoragePaths::path StoragePaths::object() const { return m_root / "object"; }
StoragePaths::path StoragePaths::gc() const { return m_root / "gc"; }

StoragePaths::path StoragePaths::image(UUID const& id) const {
    return image() / dirPrefix(id) / to_string(id);
}
StoragePaths::path StoragePaths::point(UUID const& id) const {
    return point() / dirPrefix(id) / to_string(id);
}
StoragePaths::path StoragePaths::chain(UUID const& id) const {
    return chain() / dirPrefix(id) / to_string(id);
}
StoragePaths::path StoragePaths::objectDir(std::uint8_t prefix) const {
    return object() / dirPrefix(prefix);
}

StoragePaths::path StoragePaths::imageMeta(UUID const& id) const { return image(id) / "meta"; }
StoragePaths::path StoragePaths::imageRefs(UUID const& id) const { return image(id) / "refs"; }
StoragePaths::path StoragePaths::pointMeta(UUID const& id) const { return point(id) / "meta"; }
StoragePaths::path StoragePaths::pointRefs(UUID const& id) const { return point(id) / "refs"; }
StoragePaths::path StoragePaths::chainRefs(UUID const& id) const { return chain(id) / "refs"; }

StoragePaths::path StoragePaths::imageParentDep(UUID const& id, UUID const& parent) const {
    return image(id) / depPath(kImage, parent);
}
StoragePaths::path StoragePaths::imageConsolidating(UUID const& id, UUID const& parent) const {
    return image(id) / conPath(kImage, parent);
}
StoragePaths::path StoragePaths::imageDepMeta(UUID const& id, UUID const& parent) const {
    return imageParentDep(id, parent) / "meta";
}
StoragePaths::path StoragePaths::hashes(UUID const& id, UUID const& parent) const {
    return imageParentDep(id, parent) / "hashes";
}
StoragePaths::path StoragePaths::extents(UUID const& id, UUID const& parent) const {
    return imageParentDep(id, parent) / "extents";
}
StoragePaths::path StoragePaths::badExtents(UUID const& id, UUID const& parent) const {
    return imageParentDep(id, parent) / "extents.bad";
}

std::string StoragePaths::dataFilename(long n) {
    return n == 0 ? std::string("data") : fmt::format("{}.{}", "data", n);
}
StoragePaths::path StoragePaths::data(UUID const& id, UUID const& parent, long n) const {
    return imageParentDep(id, parent) / dataFilename(n);
}

StoragePaths::path StoragePaths::parentImageRef(UUID const& child, UUID const& parent) const {
    return image(parent) / refPath(kImage, child);
}
StoragePaths::path StoragePaths::imagePointRef(UUID const& pointId, UUID const& imageId) const {
    return image(imageId) / refPath(kPoint, pointId);
}
StoragePaths::path StoragePaths::pointImageDep(UUID const& pointId, UUID const& imageId) const {
    return point(pointId) / depPath(kImage, imageId);
}
StoragePaths::path StoragePaths::pointChainRef(UUID const& chainId, UUID const& pointId) const {
    return point(pointId) / refPath(kSet, chainId);
}
StoragePaths::path StoragePaths::chainPointDep(UUID const& chainId, UUID const& pointId) const {
    return chain(chainId) / depPath(kPoint, pointId);
}
StoragePaths::path StoragePaths::pointLock(UUID const& pointId, UUID const& lock) const {
    return point(pointId) / (to_string(lock) + ".lock");
}

StoragePaths::path StoragePaths::object(long number, UUID const& id, UUID const& parent) const {
    std::string n = fmt::format("{}", number);
    // The hash prefix spreads names; the directory still follows the image.
    std::string h8 = to_string(UUID::named(id, n)).substr(0, 8);
    return objectDir(id.bytes()[0]) / fmt::format("{}.{}.{}.{}", h8, n, to_string(id), to_string(parent));
}

StoragePaths::path StoragePaths::imageDeleting(UUID const& first, UUID const& second) const {
    return gc() / fmt::format("{}.{}", to_string(first), to_string(second));
}

std::string StoragePaths::dirPrefix(std::uint8_t byte) { return fmt::format("{:02x}", byte); }
std::string StoragePaths::dirPrefix(UUID const& id) { return dirPrefix(id.bytes()[0]); }

std::string StoragePaths::refPath(std::string const& kind, UUID const& id) {
    return fmt::format("{}.{}{}", kind, to_string(id), ".ref");
}
std::string StoragePaths::depPath(std::string const& kind, UUID const& id) {
    return fmt::format("{}.{}{}", kind, to_string(id), ".dep");
}
std::string StoragePaths::conPath(std::string const& kind, UUID const& id) {
    return fmt::format("{}.{}{}", kind, to_string(id), ".con");
}

std::optional<StoragePaths::ParseResult> StoragePaths::parse(path const& name) {
    static const std::map<std::string, Type> typeMap = {
        {kSet, Type::Chain}, {kPoint, Type::Point}, {kImage, Type::Image}};
    static const std::map<std::string, Kind> kindMap = {
        {".dep", Kind::Dependent}, {".ref", Kind::Reference}};

    path last = name.filename();
    std::string extension = last.extension().string();
    path stem = last.stem();
    try {
        if (extension == ".lock") return ParseResult{Type::Lock, Kind::None, UUID(stem.string())};

        std::string word = stem.stem().string();
        std::string idPart = stem.extension().string();
        auto type = typeMap.find(word);
        if (type == typeMap.end()) return std::nullopt;
        if (idPart.empty()) return std::nullopt;
        UUID id(idPart.substr(1));
        // A delta directory that consolidation is still building.
        if (extension == ".con" && type->second == Type::Image)
            return ParseResult{Type::Consolidation, Kind::None, id};
        auto kind = kindMap.find(extension);
        if (kind == kindMap.end()) return std::nullopt;
        return ParseResult{type->second, kind->second, id};
    } catch (Error const&) {
        // Malformed ids are simply not ours.
        return std::nullopt;
    }
}

}  // namespace zorv::storage
