/*
 * Pins down how the devices found over classic Bluetooth and over BLE become one list. Names are
 * normalised first, and a classic and a BLE device whose names then match become one classic entry
 * with the BLE route as its fallback. Pairing is refused when a name is ambiguous, empty or the
 * default one. The result is ordered by name, byte by byte, with BLE ahead of classic for equal
 * names, and neighbouring duplicates are dropped. The merge cases compare flat text summaries, so
 * a wrong order fails as clearly as a wrong pairing.
 */
#include <gtest/gtest.h>

#include "transport/bluetooth/device_merge.hpp"

namespace zelmorant::transport::bluetooth {
namespace {

// Built without a fallback, so one that shows up in a merged list was put there by the merge.
BluetoothDevice classic(std::string address, std::string name) {
    return {std::move(address), std::move(name), "classic", std::nullopt, false};
}
BluetoothDevice ble(std::string address, std::string name) {
    return {std::move(address), std::move(name), "ble", std::nullopt, false};
}

// "name|transport|address|fallback" per device, in order.
std::vector<std::string> summary(const std::vector<BluetoothDevice>& devices) {
    std::vector<std::string> out;
    // A device without a fallback still gets the last bar, as in "Bar|classic|00:00:00:00:00:01|",
    // which keeps the four fields apart.
    for (const auto& d : devices)
        out.push_back(d.name + "|" + d.transport + "|" + d.address + "|" + (d.fallback ? d.fallback->endpoint() : ""));
    return out;
}

TEST(DeviceNames, NormalisationAndCorrelation) {
    // White space at the ends goes, and each run inside becomes one space: the no-break space plus
    // blank in the second name counts as one run. A name made only of an em space ends up empty.
    const std::pair<const char*, const char*> names[] = {
        {"  Printer-80 ", "printer-80"},
        {"Epson\u00a0 TM\tT20", "epson tm t20"},
        {"ÉCOLE Caja", "École caja"},  // only ASCII letters change case
        {"\u2003", ""},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(normalized_device_name(in), out) << in;
    // The default name is refused in any letter case and spacing, since unrelated printers can
    // share it. A suffix such as "2" is enough to make it usable.
    EXPECT_FALSE(can_correlate_by_name(""));
    EXPECT_FALSE(can_correlate_by_name("  "));
    EXPECT_FALSE(can_correlate_by_name("impresora   BLUETOOTH "));
    EXPECT_TRUE(can_correlate_by_name("Impresora Bluetooth 2"));
}

TEST(DeviceMerge, Cases) {
    struct Case {
        const char* what;
        std::vector<BluetoothDevice> classic, ble;
        std::vector<std::string> expected;
    };
    // A merged entry keeps the classic spelling, as "Printer-80" shows. In the Cocina case two
    // classic devices fit one BLE device, so all three stay. Duplicates are dropped only when the
    // sort puts them side by side, which is why "Bodega" between "Bar" and "Caja" preserves both.
    const Case cases[] = {
        {"one printer both ways",
         {classic("00:00:00:00:00:01", "Printer-80")},
         {ble("AA:00:00:00:00:01", " printer-80 ")},
         {"Printer-80|classic|00:00:00:00:00:01|ble:AA:00:00:00:00:01"}},
        {"two classic under one name: nothing paired",
         {classic("00:00:00:00:00:01", "Cocina"), classic("00:00:00:00:00:02", "cocina")},
         {ble("AA:00:00:00:00:01", "COCINA")},
         {"COCINA|ble|AA:00:00:00:00:01|", "Cocina|classic|00:00:00:00:00:01|", "cocina|classic|00:00:00:00:00:02|"}},
        {"default names never merge; ble sorts first",
         {classic("00:00:00:00:00:01", "Impresora Bluetooth")},
         {ble("AA:00:00:00:00:01", "impresora  bluetooth")},
         {"Impresora Bluetooth|classic|00:00:00:00:00:01|", "impresora  bluetooth|ble|AA:00:00:00:00:01|"}},
        {"same default name: ble before classic",
         {classic("00:00:00:00:00:01", "Impresora Bluetooth")},
         {ble("AA:00:00:00:00:01", "Impresora Bluetooth")},
         {"Impresora Bluetooth|ble|AA:00:00:00:00:01|", "Impresora Bluetooth|classic|00:00:00:00:00:01|"}},
        {"upper-case Z before lower-case a",
         {classic("00:00:00:00:00:01", "alpha")},
         {ble("AA:00:00:00:00:01", "Zeta")},
         {"Zeta|ble|AA:00:00:00:00:01|", "alpha|classic|00:00:00:00:00:01|"}},
        {"neighbours with the same transport and address collapse",
         {classic("00:00:00:00:00:01", "Bar"), classic("00:00:00:00:00:01", "Bar")},
         {},
         {"Bar|classic|00:00:00:00:00:01|"}},
        {"a device between them keeps both",
         {classic("00:00:00:00:00:01", "Bar"), classic("00:00:00:00:00:01", "Caja")},
         {ble("AA:00:00:00:00:02", "Bodega")},
         {"Bar|classic|00:00:00:00:00:01|", "Bodega|ble|AA:00:00:00:00:02|", "Caja|classic|00:00:00:00:00:01|"}},
        {"both lists empty", {}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(merge_classic_and_ble(c.classic, c.ble)), c.expected) << c.what;
}

TEST(DeviceMerge, FallbackReplacesAnEarlierOne) {
    auto c = classic("00:00:00:00:00:01", "Barra");
    c.fallback = BluetoothRoute{"ble", "old"};
    auto merged = merge_classic_and_ble({c}, {ble("AA:00:00:00:00:09", "barra")});
    ASSERT_EQ(merged.size(), 1u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(merged[0].fallback, (BluetoothRoute{"ble", "AA:00:00:00:00:09"}));
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth
