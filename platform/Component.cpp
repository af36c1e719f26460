/*
 * Keeps two kinds of link between components: ownership, where an owner deletes its children, and
 * a mutual notification link. Destruction first notifies the linked components, then deletes the
 * children, then leaves the owner's list.
 */
#include "platform/Component.h"

#include <algorithm>

namespace plat {

namespace {
// An item not in the list leaves it unchanged, so unlinking twice is harmless.
void Erase(std::vector<Component*>& list, Component* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}
} // namespace

Component::Component(Component* owner) {
    if (owner) {
        owner->Insert(this);
    }
}

Component::~Component() {
    Destroying();
    // Tell everyone who holds a reference; each may remove itself from the list meanwhile.
    while (!FFreeNotifies.empty()) {
        // Both directions are unlinked before the call, so the loop advances whatever the receiver
        // does. Derived parts of this object are already destroyed: receivers may only compare the
        // pointer or use its base.
        Component* other = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        Erase(other->FFreeNotifies, this);
        other->Notification(this, Operation::opRemove);
    }
    // Free what is still owned; each child unregisters itself from FComponents.
    while (!FComponents.empty()) {
        Component* child = FComponents.back();
        // Set before the delete so that derived destructors already see it.
        child->FComponentState.csDestroying = true;
        delete child;
    }
    if (FOwner) {
        FOwner->Remove(this);
    }
}

void Component::Insert(Component* component) {
    FComponents.push_back(component);
    component->FOwner = this;
}

void Component::Remove(Component* component) {
    Erase(FComponents, component);
    component->FOwner = nullptr;
}

void Component::FreeNotification(Component* other) {
    if (!other || other == this) {
        return;
    }
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end()) {
        FFreeNotifies.push_back(other);
    }
    // Linked both ways, so whichever dies first is erased from the survivor's list.
    if (std::find(other->FFreeNotifies.begin(), other->FFreeNotifies.end(), this) ==
        other->FFreeNotifies.end()) {
        other->FFreeNotifies.push_back(this);
    }
}

void Component::RemoveFreeNotification(Component* other) {
    if (!other) {
        return;
    }
    Erase(FFreeNotifies, other);
    Erase(other->FFreeNotifies, this);
}

void Component::Notification(Component*, Operation) {}

void Component::EndLoading() {
    if (FComponentState.csLoading) {
        // Cleared first, so Loaded sees loading finished.
        FComponentState.csLoading = false;
        Loaded();
    }
}

} // namespace plat
