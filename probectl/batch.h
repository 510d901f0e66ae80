// The library calls the action block will make, known before it starts: announced when
// connecting, they travel with the handshake instead of costing a round trip each.
#pragma once

#include <vector>

#include "zlclient.h"

// The calls performActions makes for the options given, in its order. Announcing a call that
// the block then does not make would carry it out unasked, so the two must agree exactly.
std::vector<com::zelto::generic_component::GenericComponentCall> plannedCalls();
