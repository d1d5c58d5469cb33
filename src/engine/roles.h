// What a connection of a segmented round is doing with the work it holds:
// one role at a time, changed only by set_role, which knows the moves that
// make sense. The facts that combine freely with a role stay apart (a
// pending split's links, being turned away, the handle's history).
#pragma once

#include <cassert>
#include <cstddef>

namespace rapello::engine_detail {

enum class connection_role {
    planned,  // fetching the interval the round began with
    lead,     // planned, and its answer reads on into the next regions
    led,      // planned, and the lead reads inside its region: it waits to be handed the rest
    moved,    // fetching work it took or was given again (a tail, a replacement)
};

inline constexpr std::size_t connection_role_count = 4;

// The moves between roles, from the row's role to the column's. Staying is
// always allowed (a site may say "no longer the lead" of one that never was).
// A connection never becomes planned, the lead or led again once its work
// moved: those roles are about the interval the round began with.
inline constexpr bool role_moves[connection_role_count][connection_role_count] = {
    //            planned lead   led    moved
    /* planned */ {true, true, true, true},
    /* lead    */ {true, true, false, true},
    /* led     */ {true, false, true, true},
    /* moved   */ {false, false, false, true},
};

constexpr bool role_move_allowed(connection_role from, connection_role to) {
    return role_moves[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

// Holds a connection's role; every change goes through set.
class role_state {
public:
    connection_role role() const { return role_; }
    // Still the interval the round began with (the lead and the led too).
    bool planned() const { return role_ != connection_role::moved; }
    bool leads() const { return role_ == connection_role::lead; }
    bool lead_inside() const { return role_ == connection_role::led; }

    // `why` names the step that moves it, for the assertion's message.
    void set(connection_role to, [[maybe_unused]] const char* why) {
        assert(role_move_allowed(role_, to) && why != nullptr);
        role_ = to;
    }
    // Leaves `from` for planned if it holds that role; another role stays.
    void leave(connection_role from, const char* why) {
        if (role_ == from) set(connection_role::planned, why);
    }

private:
    connection_role role_ = connection_role::planned;
};

}  // namespace rapello::engine_detail
