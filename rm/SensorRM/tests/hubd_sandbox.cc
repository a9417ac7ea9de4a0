// ZEL.SensorRMd end to end: a stand-alone node with the sensor class, hubd
// under the controller stand-in starting the manager on the first command,
// and a client on libpv_mc defining a sensor that reads a file, querying its
// values as its command refreshes them, and undefining it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pv/testing/hub_client.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::Attributes;
using pv::testing::HubdManagerTest;
using pv::testing::text_attribute;
using pv::testing::uint32_attribute;

constexpr char kClass[] = "ZEL.Sensor";
constexpr char kOutput[] = "/var/pv/fixture/sensor.out";
// The shortest interval a sensor takes; a refresh is awaited at most three
// of them.
constexpr int kRefreshSeconds = 10;

void write_output(const std::string &text) {
    fs::create_directories(fs::path(kOutput).parent_path());
    // Renamed into place: the command never reads half a file.
    std::string tmp = std::string(kOutput) + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    fs::rename(tmp, kOutput);
}

class SensorThroughHubd : public HubdManagerTest {
  protected:
    SensorThroughHubd() : HubdManagerTest(classes({kClass})) {}
    void install() override { write_output("Int32=7 String='first'\n"); }

    // The sensor's dynamic values once Int32 shows want.
    std::string await_int32(const pv_resource_handle_t &h, int want, Attributes *values) {
        return hub_.await_d(
            h, {"Int32", "String", "ExitValue"},
            [want](const Attributes &a) {
                return a.count("Int32") && a.at("Int32").number == want;
            },
            "Int32 " + std::to_string(want), 3 * kRefreshSeconds * 1000, values);
    }
};

TEST_F(SensorThroughHubd, DefinedQueriedAfterARefreshAndUndefined) {
    std::string command = std::string("cat ") + kOutput;
    pv_resource_handle_t h{};
    ASSERT_EQ(
        hub_.define(kClass,
                    {text_attribute("Name", "file-value"),
                     text_attribute("Command", command.c_str()), text_attribute("UserName", "root"),
                     uint32_attribute("RefreshInterval", kRefreshSeconds)},
                    &h),
        "");
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 8) << "ZEL.Sensor's id";
    // The definition checks are the manager's, answered through hubd.
    std::string refused = hub_.define(
        kClass, {text_attribute("Name", "file-value"), text_attribute("Command", "true"),
                 uint32_attribute("RefreshInterval", 10)});
    EXPECT_NE(refused.find("2633-012"), std::string::npos) << refused;
    refused =
        hub_.define(kClass, {text_attribute("Name", "short"), text_attribute("Command", "true"),
                             uint32_attribute("RefreshInterval", 9)});
    EXPECT_NE(refused.find("2633-015"), std::string::npos) << refused;

    std::vector<pv_resource_handle_t> found;
    ASSERT_EQ(hub_.enumerate(kClass, &found, "Name == \"file-value\""), "");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&found[0], &h));
    Attributes pers;
    ASSERT_EQ(hub_.query_p(h, {"Name", "Command", "RefreshInterval", "NodeList"}, &pers), "");
    EXPECT_EQ(pers["Command"].text, command);
    EXPECT_EQ(pers["RefreshInterval"].number, kRefreshSeconds);
    EXPECT_EQ(pers["NodeList"].text, "{1}");

    // The first query runs the command; a changed file shows after a
    // refresh of the monitored values.
    Attributes values;
    ASSERT_EQ(await_int32(h, 7, &values), "");
    EXPECT_EQ(values["Int32"].type, PV_INT32);
    EXPECT_EQ(values["String"].text, "first");
    EXPECT_EQ(values["ExitValue"].number, 0);
    write_output("Int32=12 String='second'\n");
    ASSERT_EQ(await_int32(h, 12, &values), "");
    EXPECT_EQ(values["String"].text, "second");

    // A name is the one attribute that can change.
    EXPECT_EQ(hub_.set(h, {text_attribute("Name", "renamed")}), "");
    ASSERT_EQ(hub_.query_p(h, {"Name"}, &pers), "");
    EXPECT_EQ(pers["Name"].text, "renamed");
    refused = hub_.set(h, {text_attribute("Command", "true")});
    EXPECT_NE(refused.find("2633-003"), std::string::npos) << refused;

    ASSERT_EQ(hub_.undefine(h), "");
    ASSERT_EQ(hub_.enumerate(kClass, &found), "");
    EXPECT_TRUE(found.empty());
    refused = hub_.undefine(h);
    EXPECT_FALSE(refused.empty()) << "a second undefinition of the same sensor";
}

}  // namespace
