// The names of every directory and file of one repository, built from its root. No I/O: an
// entry that does not exist still gets its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "os/uuid.h"

namespace zorv::storage {

class StoragePaths {
public:
    using path = std::filesystem::path;

    // What a marker or lock name denotes.
    enum class Type : int {
        Chain = 0,
        Point = 1,
        Image = 2,
        Lock = 3,
        Consolidation = 4,
    };

    // The marker suffix.
    enum class Kind : int {
        None = 0,
        Dependent = 1,
        Reference = 2,
    };

    struct ParseResult {
        Type type;
        Kind kind;
        UUID id;

        bool isChainReference() const { return type == Type::Chain && kind == Kind::Reference; }
        bool isPointReference() const { return type == Type::Point && kind == Kind::Reference; }
        bool isPointDependent() const { return type == Type::Point && kind == Kind::Dependent; }
        bool isImageReference() const { return type == Type::Image && kind == Kind::Reference; }
        bool isImageDependent() const { return type == Type::Image && kind == Kind::Dependent; }
        bool isLock() const { return type == Type::Lock; }
        bool isConsolidation() const { return type == Type::Consolidation; }
    };

    explicit StoragePaths(path root);

    path root() const { return m_root; }

    path header() const;
    path HeaderV1() const;

    path image() const;
    path point() const;
    path chain() const;
    path object() const;
    path gc() const;

    path image(UUID const& image) const;
    path point(UUID const& point) const;
    path chain(UUID const& chain) const;
    path objectDir(std::uint8_t prefix) const;

    path imageMeta(UUID const& image) const;
    path imageRefs(UUID const& image) const;
    path pointMeta(UUID const& point) const;
    path pointRefs(UUID const& point) const;
    path chainRefs(UUID const& chain) const;

    path imageParentDep(UUID const& image, UUID const& parent) const;
    path imageConsolidating(UUID const& image, UUID const& parent) const;
    path imageDepMeta(UUID const& image, UUID const& parent) const;
    path hashes(UUID const& image, UUID const& parent) const;
    path extents(UUID const& image, UUID const& parent) const;
    path badExtents(UUID const& image, UUID const& parent) const;
    static std::string dataFilename(long n);
    path data(UUID const& image, UUID const& parent, long n) const;

    path parentImageRef(UUID const& child, UUID const& parent) const;
    path imagePointRef(UUID const& point, UUID const& image) const;
    path pointImageDep(UUID const& point, UUID const& image) const;
    path pointChainRef(UUID const& chain, UUID const& point) const;
    path chainPointDep(UUID const& chain, UUID const& point) const;
    path pointLock(UUID const& point, UUID const& lock) const;

    path object(long number, UUID const& image, UUID const& parent) const;
    path imageDeleting(UUID const& first, UUID const& second) const;

    static std::string dirPrefix(std::uint8_t byte);
    static std::string dirPrefix(UUID const& id);
    static std::string refPath(std::string const& kind, UUID const& id);
    static std::string depPath(std::string const& kind, UUID const& id);
    static std::string conPath(std::string const& kind, UUID const& id);

    // Classifies the last component of a path; anything unrecognised gives no result.
    static std::optional<ParseResult> parse(path const& name);

private:
    path m_root;
};

}  // namespace zorv::storage
