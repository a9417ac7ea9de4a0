// The library's default method tables. A manager's slot that holds the
// default counts as not overridden when pairs are checked; the default
// answers fill these slots as the response entry points provide them.
#include "objects.h"

const rm_RMCP_methods rmi_default_RMCP_methods{};
const rm_RCCP_methods rmi_default_RCCP_methods{};
const rm_RCP_methods rmi_default_RCP_methods{};
