#pragma once

#include <functional>
#include <vector>

#include "platform/Persistent.h"

namespace plat {

enum class Operation { opInsert, opRemove };

class Component;

// An event that only tells who sent it.
using NotifyEvent = std::function<void(Component* sender)>;

// State flags of a component.
struct ComponentState {
    bool csLoading = false;
    bool csDestroying = false;
    bool csDesigning = false;
};

// Base of the components: an owner frees the components it still owns when it is destroyed,
// and a component tells those that asked for free notification when it goes away, so they can
// drop their references to it.
class Component : public Persistent {
public:
    explicit Component(Component* owner = nullptr);
    ~Component() override;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    Component* Owner() const { return FOwner; }
    const ComponentState& State() const { return FComponentState; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }

    // Asks this component to call other->Notification(this, opRemove) when it is destroyed.
    void FreeNotification(Component* other);
    void RemoveFreeNotification(Component* other);

    // Called when a component this one knows of is inserted or removed.
    virtual void Notification(Component* component, Operation operation);

    // Loading of stored settings: Loaded runs once they are all in place.
    void BeginLoading() { FComponentState.csLoading = true; }
    void EndLoading();
    void SetDesigning(bool value) { FComponentState.csDesigning = value; }

protected:
    virtual void Loaded() {}
    // Destructors of derived classes call this first so that their own teardown sees the flag.
    void Destroying() { FComponentState.csDestroying = true; }

private:
    void Insert(Component* component);
    void Remove(Component* component);

    Component* FOwner = nullptr;
    std::vector<Component*> FComponents;
    std::vector<Component*> FFreeNotifies;
    ComponentState FComponentState;
};

} // namespace plat
