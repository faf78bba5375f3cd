#include "zendrift-native/Agent/Commands.hpp"
#include "zendrift-native/Agent/Reply.hpp"

namespace zd::native {

int serveVirtualDisplay(AgentContext&, const std::string&, const std::string&) {
    fail("BAD_COMMAND", "内部命令或参数无效");
}
Json virtualStatus(AgentContext&) { fail("BAD_COMMAND", "内部命令或参数无效"); }
Json stopVirtualDisplay(AgentContext&) { fail("BAD_COMMAND", "内部命令或参数无效"); }
Json recoverVirtualDisplay(AgentContext&) { fail("BAD_COMMAND", "内部命令或参数无效"); }

}  // namespace zd::native
