#pragma once

// A removable disk that the machine reports through hot-plug events; wiped and reformatted
// once when the user asks for it.

#include "provider/storage/node/singlebackendnode.h"

class ExternalNode : public SingleBackendNode {
public:
    ExternalNode(StorageProvider& provider, Node const& message);
    ~ExternalNode() override;

    static zorv::UUID generateNodeID(Node const& message);

    void update(Node const& message) override;
    Node toMessage() const override;
    MountParams prepareMount() override;
    void prepareFilesystemIfUserRequested();

    Node::UserAction userAction() const;

private:
    // Takes the partition of a wipe whose end the saved list never learnt of.
    void adoptFinishedWipe();

    std::string m_deviceBus;
    std::string m_filesystem;
    Node::UserAction m_userAction;
};
