// The operation tables the front end wires in: every slot of the link client
// operations the library calls is filled, and every emulation fills each hook
// its dispatcher calls without a test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ek/base/ekemul.h"
#include "ek/base/ekmisc.h"
#include "ek/driver/ekcallbacks.h"
#include "quib/core/link-context.h"

namespace {

using client_slot = void (*)();
static_assert(sizeof(quib_link_client_ops) % sizeof(client_slot) == 0, "the client table holds only callbacks");

TEST(EkTables, EveryClientOperationIsCallable) {
  constexpr size_t slots = sizeof(quib_link_client_ops) / sizeof(client_slot);
  // The library never hands static symbols to the CTF link, so that slot stays empty.
  const size_t ctf_add_symbol_slot = offsetof(quib_link_client_ops, ctf_add_symbol) / sizeof(client_slot);
  for (size_t i = 0; i < slots; i++) {
    client_slot slot;
    memcpy(&slot, reinterpret_cast<const char*>(&ek_link_client_ops) + i * sizeof slot, sizeof slot);
    if (i == ctf_add_symbol_slot)
      EXPECT_EQ(slot, nullptr);
    else
      EXPECT_NE(slot, nullptr) << "slot " << i;
  }
  EXPECT_EQ(ek_link_client_ops.error_message, &ek_msg_args);
  EXPECT_EQ(ek_link_client_ops.info_message, &ek_msg_stdout_args);
  EXPECT_EQ(ek_link_client_ops.map_message, &ek_msg_map_args);
}

// Hooks the dispatchers call unguarded; the rest are optional and default in their dispatcher.
TEST(EkTables, EveryEmulationFillsItsRequiredHooks) {
  size_t count = 0;
  for (ek_emulation* const* e = ek_emulation_list; *e; ++e, ++count) {
    const ek_emulation& emul = **e;
    ASSERT_NE(emul.name, nullptr);
    SCOPED_TRACE(emul.name);
    EXPECT_NE(emul.output_target, nullptr);
    const std::vector<std::pair<const char*, bool>> required = {
        {"init_defaults", emul.init_defaults != nullptr},
        {"syslib_command", emul.syslib_command != nullptr},
        {"hll_command", emul.hll_command != nullptr},
        {"options_parsed", emul.options_parsed != nullptr},
        {"inputs_opened", emul.inputs_opened != nullptr},
        {"relocs_checked", emul.relocs_checked != nullptr},
        {"prepare_orphans", emul.prepare_orphans != nullptr},
        {"addresses_assigned", emul.addresses_assigned != nullptr},
        {"configure_output_arch", emul.configure_output_arch != nullptr},
        {"default_input_target", emul.default_input_target != nullptr},
        {"before_sizing", emul.before_sizing != nullptr},
        {"builtin_script", emul.builtin_script != nullptr},
        {"link_done", emul.link_done != nullptr},
    };
    for (const auto& [slot, set] : required) EXPECT_TRUE(set) << slot;
  }
  EXPECT_GE(count, 1u);
}

}  // namespace
