#pragma once
// What the command bodies use of the shell: the play-queue bridge, the scan start and the
// session files (clear_session). Internal to the command layer.
#include "desktop/app_state.hpp"
#include "desktop/queue.hpp"
#include "desktop/session.hpp"
