/*
 * Checks who frees a component and who hears of its end, using a probe that counts destructor runs
 * and clears its reference when told of a removal.
 */
#include <gtest/gtest.h>

#include "platform/Component.h"

using plat::Component;
using plat::Operation;

namespace {
struct Probe : Component {
    explicit Probe(Component* owner, int* destroyed = nullptr)
        : Component(owner), FDestroyed(destroyed) {}
    ~Probe() override {
        if (FDestroyed) {
            ++*FDestroyed;
        }
    }
    void Notification(Component* component, Operation operation) override {
        if (operation == Operation::opRemove && component == FKnown) {
            FKnown = nullptr;
        }
    }
    int* FDestroyed;
    Component* FKnown = nullptr;
};
} // namespace

TEST(Component, OwnerFreesWhatItStillOwns) {
    int destroyed = 0;
    auto owner = std::make_unique<Probe>(nullptr);
    auto* a = new Probe(owner.get(), &destroyed);
    delete new Probe(owner.get(), &destroyed); // freed early: must leave the owner's list
    (void)a;
    EXPECT_EQ(owner->ComponentCount(), 1);
    owner.reset();
    // One from the early delete and one from owner.reset().
    EXPECT_EQ(destroyed, 2);
}

TEST(Component, FreeNotificationClearsTheReference) {
    Probe holder(nullptr);
    {
        Probe target(nullptr);
        holder.FKnown = &target;
        // Neither probe owns the other, so this registration is what gets holder told when target
        // is destroyed at the end of the block.
        target.FreeNotification(&holder);
    }
    EXPECT_EQ(holder.FKnown, nullptr);
}
