// Gateway handlers for the personal-plan key (plankey_handlers.cpp).
#pragma once

#include "test/gateway/handlers.h"

namespace testgateway {

void AddPlanKeyHandlers(std::map<std::string, Handler>& handlers);

}  // namespace testgateway
