#pragma once
// What the command bodies use of the shell: the play-queue bridge, the scan start and the
// session files (clear_session). Internal to the command layer.
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/threads/scan.hpp"
