// What the end-to-end tests of the service event manager share: a node
// with its two classes, the console's diagnostics program installed, and a
// service event defined through hubd.
#ifndef PV_SERVICERM_TESTS_SERVICE_HUBD_H
#define PV_SERVICERM_TESTS_SERVICE_HUBD_H

#include <filesystem>
#include <string>

#include "diagnostics_standin.h"
#include "node_value.h"
#include "pv/testing/hub_client.h"

inline mc_attribute_t nodes_attribute(NodeValue &n) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char *>("Nodes");
    a.mc_at_dtype = PV_SD_PTR_ARRAY;
    a.mc_at_value.ptr_array = n.nodes;
    return a;
}

class ServiceHubdTest : public pv::testing::HubdManagerTest {
  protected:
    ServiceHubdTest() : HubdManagerTest(classes({"ZEL.ServiceEvent", "ZEL.Vnt"})) {}

    void install() override {
        std::filesystem::create_directories("/var/pv/lck");  // the id generator's lock
        installDiagnostics();
    }

    std::string define(NodeValue &n, pv_resource_handle_t *handle) {
        return hub_.define(
            "ZEL.ServiceEvent",
            {pv::testing::text_attribute("CallHomeCandidate", "No"), nodes_attribute(n)}, handle);
    }
};

#endif
