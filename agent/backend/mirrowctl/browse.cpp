#include <iostream>
#include <optional>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/format/format.h"
#include "client/repository/repositoryclient.h"
#include "client/storage/storagecombo.h"
#include "os/startuperror.h"

namespace mirrowctl {

std::shared_ptr<StorageCombo> storageCombo(zorv::UUID const& node) {
    zorv::proto::storage::StorageNode description;
    *description.mutable_node_id() = node;
    if (!zorvUser.empty()) {
        auto* c = description.mutable_zorv_cloud();
        c->set_api_url(apiURL);
        c->set_api_token(apiToken);
        c->set_image_password_hash(imagePasswordHash);
        c->set_machine_url(machineURL);
        c->set_talq_url(talqURL);
        c->set_username(zorvUser);
        c->set_password(zorvPass);
        c->set_portal_url(portalURL);
        c->set_masq_user(masqUser);
    } else {
        *description.mutable_server() = server();
    }
    return std::make_shared<StorageCombo>(description);
}

namespace {
template <typename T>
T value(zorv::ex::expected<T> result) {
    if (!result) throw result.error();
    return std::move(*result);
}

void printJSON(nlohmann::json const& json) {
    std::cout << json.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) << std::endl;
}
} // namespace

void listSets(zorv::UUID const& node) {
    auto sets = value(storageCombo(node)->ListRecoverySets());
    Table table{{"ID"}};
    for (auto const& set : sets) table.push_back({id(set)});
    printTable(table);
}

void listPoints(zorv::UUID const& node, zorv::UUID const& endpoint) {
    auto points = value(storageCombo(node)->ListRecoveryPoints(endpoint, std::nullopt,
                                                               RepositoryClient::PointListSort::CreateDescending));
    Table table{{"ID", "ENDPOINT", "CREATE_TIME", "IMAGES"}};
    for (auto const& point : points)
        table.push_back({id(zorv::UUID(point.id())), id(zorv::UUID(point.endpoint_id())), time(point.create_time()),
                         std::to_string(point.images_size())});
    printTable(table);
}

void queryPoint(zorv::UUID const& node, zorv::UUID const& point) {
    auto response = value(storageCombo(node)->QueryRecoveryPoint(point));
    auto json = toJSON(response.point());
    debase64(json);
    printJSON(json);
}

void queryImage(zorv::UUID const& node, zorv::UUID const& image) {
    auto response = value(storageCombo(node)->QueryImage(image));
    auto json = toJSON(response.image());
    debase64(json);
    printJSON(json);
}

void queryImageSize(zorv::UUID const& node, zorv::UUID const& image) {
    auto combo = storageCombo(node);
    auto response = value(combo->QueryImage(image));
    auto used = value(combo->GetImageSize(image, 0, 0, response.image().size()));
    std::cout << used << std::endl;
}

void deleteSet(zorv::UUID const& node, std::vector<zorv::UUID> const& sets) {
    auto combo = storageCombo(node);
    for (auto const& set : sets) value(combo->DeleteAllRecoveryPoints(set));
}

void deletePoint(zorv::UUID const& node, std::vector<zorv::UUID> const& points) {
    auto combo = storageCombo(node);
    for (auto const& point : points) value(combo->DeleteRecoveryPoint(point));
}

void deleteImage(zorv::UUID const& node, std::vector<zorv::UUID> const& images) {
    auto combo = storageCombo(node);
    // Every image named is asked for, whatever became of those before it: a full node's error
    // names several at once, and one that cannot go must not keep the others' space. The first
    // failure ends the command as its own; any later one is told on its own line.
    std::optional<zorv::Error> first;
    for (auto const& image : images) {
        auto deleted = combo->DeleteImage(image);
        if (deleted) continue;
        if (!first) {
            first = deleted.error();
            continue;
        }
        std::cerr << "mirrowctl: image " << zorv::to_string(image)
                  << " not deleted either: " << zorv::oneLine(deleted.error()) << std::endl;
    }
    if (first) throw *first;
}

void refreshRecoveryPoints(std::vector<zorv::UUID> const& nodes) {
    RepositoryClient client(channel());
    auto result = client.Refresh(nodes);
    if (!result) throw result.error();
}

} // namespace mirrowctl
