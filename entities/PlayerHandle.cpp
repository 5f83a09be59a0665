/*
 * Each script call looks the player up again by the stored GUID and forwards to it, so a handle
 * holds no pointer between calls.
 */
#include "entities/PlayerHandle.h"

#include <utility>

#include "entities/Item.h"
#include "entities/Player.h"
#include "entities/ScriptError.h"

namespace Tav {

PlayerHandle::PlayerHandle(const Player& player) : guid_(player.guid) {}

PlayerRef PlayerHandle::Find() const { return g_entityManager.FindPlayerRefByGuid(guid_); }

PlayerRef PlayerHandle::FindOrRaise() const {
    PlayerRef found = Find();
    // An empty ref means no registered player has the GUID.
    if (!found) throw ScriptError(kLeftMessage);
    return found;
}

void PlayerHandle::SetItem(ItemWrapper item) const { FindOrRaise()->SetItem(std::move(item)); }

uint32_t PlayerHandle::GetGuidAsInteger() const { return FindOrRaise()->GetGuidAsInteger(); }

std::string PlayerHandle::GetGUID() const { return FindOrRaise()->guid.ToString(); }

void PlayerHandle::PushPlayer(const Vector3& push) const { FindOrRaise()->PushPlayer(push); }

}  // namespace Tav
