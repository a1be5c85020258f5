// The assistant tables: chats, their messages and the drafts they produce.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::assistant {

// Created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::assistant
