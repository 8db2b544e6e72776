// String bindings composed and parsed, binding handles freed and refused, authentication info checked.
#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"

namespace {

// Null stands for an absent component.
struct ComposeCase {
    const char16_t* uuid;
    const char16_t* protseq;
    const char16_t* address;
    const char16_t* endpoint;
    const char16_t* options;
    RPC_STATUS status;
    const char16_t* expected;
};

RPC_WSTR W(const char16_t* text) { return const_cast<RPC_WSTR>(reinterpret_cast<const WCHAR*>(text)); }

TEST(StringBindingCompose, BuildsTheDocumentedSyntaxWithEscapes) {
    const ComposeCase cases[] = {
        {nullptr, u"ncalrpc", nullptr, u"Endpoint", nullptr, RPC_S_OK, u"ncalrpc:[Endpoint]"},
        {u"", u"ncalrpc", u"", u"Endpoint", u"", RPC_S_OK, u"ncalrpc:[Endpoint]"},
        {nullptr, u"ncalrpc", nullptr, nullptr, nullptr, RPC_S_OK, u"ncalrpc:"},
        {u"6b29fc40-ca47-1067-b31d-00dd010662da", u"ncalrpc", u"localhost", u"ep", nullptr, RPC_S_OK,
         u"6b29fc40-ca47-1067-b31d-00dd010662da@ncalrpc:localhost[ep]"},
        {nullptr, u"ncalrpc", nullptr, u"ep", u"a=1,b=2", RPC_S_OK, u"ncalrpc:[ep,a=1,b=2]"},
        {nullptr, u"ncalrpc", nullptr, nullptr, u"a=1", RPC_S_OK, u"ncalrpc:[,a=1]"},
        {nullptr, u"ncalrpc", nullptr, u"a[b]c,d@e:f=g\\h", nullptr, RPC_S_OK,
         u"ncalrpc:[a\\[b\\]c\\,d\\@e\\:f\\=g\\\\h]"},
        {u"not-a-uuid", u"ncalrpc", nullptr, u"ep", nullptr, RPC_S_INVALID_STRING_UUID, nullptr},
        {u"6b29fc40-ca47-1067-b31d-00dd010662dz", u"ncalrpc", nullptr, u"ep", nullptr, RPC_S_INVALID_STRING_UUID,
         nullptr},
    };
    for (const ComposeCase& c : cases) {
        RPC_WSTR text = nullptr;
        RPC_STATUS status = RpcStringBindingComposeW(W(c.uuid), W(c.protseq), W(c.address), W(c.endpoint),
                                                     W(c.options), &text);
        std::u16string expected = c.expected != nullptr ? c.expected : u"";
        SCOPED_TRACE(std::string(expected.begin(), expected.end()));
        ASSERT_EQ(status, c.status);
        if (c.expected == nullptr) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), expected);
        EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
        EXPECT_EQ(text, nullptr) << "RpcStringFreeW nulls the caller's pointer";
    }
}

TEST(StringBindingCompose, NullOutputsAndFrees) {
    EXPECT_EQ(RpcStringBindingComposeW(nullptr, W(u"ncalrpc"), nullptr, W(u"ep"), nullptr, nullptr), RPC_S_OK);
    EXPECT_EQ(RpcStringFreeW(nullptr), RPC_S_INVALID_ARG);
    RPC_WSTR none = nullptr;
    EXPECT_EQ(RpcStringFreeW(&none), RPC_S_OK);
    RPC_BINDING_HANDLE* noHandle = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(W(u"ncalrpc:[ep]"), noHandle), RPC_S_INVALID_ARG);
}

struct ParseCase {
    const char16_t* binding;
    RPC_STATUS status;
};

TEST(StringBindingParse, AcceptsLocalNcalrpcAndRefusesTheRest) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::u16string hostBinding = u"ncalrpc:" + Wide(host) + u"[ep]";
    const ParseCase cases[] = {
        {u"ncalrpc:[ep]", RPC_S_OK},
        {u"ncalrpc:[endpoint=ep]", RPC_S_OK},
        {u"ncalrpc:localhost[ep]", RPC_S_OK},
        {u"ncalrpc:LocalHost[ep]", RPC_S_OK},
        {hostBinding.c_str(), RPC_S_OK},
        {u"6b29fc40-ca47-1067-b31d-00dd010662da@ncalrpc:[ep]", RPC_S_OK},
        {u"00000000-0000-0000-0000-000000000000@ncalrpc:[ep]", RPC_S_OK},
        {u"ncalrpc:[a\\[b\\]c\\,d\\@e\\:f\\=g\\\\h]", RPC_S_OK},
        {u"ncacn_ip_tcp:127.0.0.1[135]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {u"ncacn_np:[\\\\pipe\\\\ep]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {u"NCALRPC:[ep]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {u":[ep]", RPC_S_INVALID_RPC_PROTSEQ},
        {u"ncalrpc:otherhost[ep]", RPC_S_INVALID_NET_ADDR},
        {u"ncalrpc:10.0.0.1[ep]", RPC_S_INVALID_NET_ADDR},
        {u"bad-uuid@ncalrpc:[ep]", RPC_S_INVALID_STRING_UUID},
        {u"ncalrpc", RPC_S_INVALID_STRING_BINDING},
        {u"", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[ep", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[ep]trailing", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[ep]]", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[ep,noequals]", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[ep,Security=Anonymous]", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[ep\\]", RPC_S_INVALID_STRING_BINDING},
        {u"ncalrpc:[]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {u"ncalrpc:", RPC_S_INVALID_ENDPOINT_FORMAT},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.binding, c.binding + std::char_traits<char16_t>::length(c.binding)));
        RPC_BINDING_HANDLE handle = reinterpret_cast<RPC_BINDING_HANDLE>(1);
        EXPECT_EQ(RpcBindingFromStringBindingW(W(c.binding), &handle), c.status);
        if (c.status == RPC_S_OK) {
            EXPECT_NE(handle, nullptr);
            EXPECT_EQ(RpcBindingFree(&handle), RPC_S_OK);
        }
        EXPECT_EQ(handle, nullptr);
    }
}

// The endpoint names the socket in the ncalrpc directory: nothing may lead out of it.
TEST(StringBindingParse, RefusesEndpointsThatLeaveTheDirectory) {
    const std::u16string longName(120, u'x');
    const std::u16string names[] = {u"../escape", u"a/b", u"/abs", u"..", u".", longName};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        RPC_WSTR text = nullptr;
        ASSERT_EQ(RpcStringBindingComposeW(nullptr, W(u"ncalrpc"), nullptr, W(name.c_str()), nullptr, &text),
                  RPC_S_OK);
        RPC_BINDING_HANDLE handle = nullptr;
        EXPECT_EQ(RpcBindingFromStringBindingW(text, &handle), RPC_S_INVALID_ENDPOINT_FORMAT);
        EXPECT_EQ(handle, nullptr);
        RpcStringFreeW(&text);
    }
    // An unpaired surrogate has no name on this system.
    const char16_t unpaired[] = {u'n', u'c', u'a', u'l', u'r', u'p', u'c', u':', u'[', 0xD800, u']', 0};
    RPC_BINDING_HANDLE handle = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(W(unpaired), &handle), RPC_S_INVALID_ENDPOINT_FORMAT);
}

TEST(BindingHandles, NullFreedAndForeignHandlesAreRefused) {
    BindingHandle binding(UniqueEndpoint("freed"));
    ASSERT_EQ(binding.status(), RPC_S_OK);
    RPC_BINDING_HANDLE copy = binding.handle();
    EXPECT_EQ(RpcBindingFree(binding.address()), RPC_S_OK);
    EXPECT_EQ(binding.handle(), nullptr) << "RpcBindingFree nulls the caller's handle";
    EXPECT_EQ(RpcBindingFree(&copy), RPC_S_INVALID_BINDING);
    EXPECT_EQ(Exchange(copy, kEcho, {1, 2, 3}).status, RPC_S_INVALID_BINDING);
    EXPECT_EQ(Exchange(nullptr, kEcho, {}).status, RPC_S_INVALID_BINDING);
    RPC_BINDING_HANDLE null = nullptr;
    EXPECT_EQ(RpcBindingFree(&null), RPC_S_INVALID_BINDING);
    EXPECT_EQ(RpcBindingFree(nullptr), RPC_S_INVALID_BINDING);
    int local = 0;
    RPC_BINDING_HANDLE foreign = &local;
    EXPECT_EQ(RpcBindingFree(&foreign), RPC_S_INVALID_BINDING);
    EXPECT_EQ(RpcBindingSetAuthInfoExW(copy, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr,
                                       RPC_C_AUTHZ_NONE, nullptr),
              RPC_S_INVALID_BINDING);
}

struct AuthCase {
    const char* principal;  // null: none
    ULONG level;
    ULONG service;
    ULONG qosCapabilities;
    RPC_STATUS status;
};

TEST(BindingAuthInfo, AcceptsTheLocalServicesAndRefusesTheRest) {
    std::string self = std::to_string(geteuid());
    struct passwd* entry = getpwuid(geteuid());
    std::string selfName = entry != nullptr ? entry->pw_name : self;
    const AuthCase cases[] = {
        {selfName.c_str(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
         RPC_S_OK},
        {self.c_str(), RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_DEFAULT, RPC_C_QOS_CAPABILITIES_DEFAULT, RPC_S_OK},
        {"nobody", RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH, RPC_S_OK},
        {nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_DEFAULT, RPC_S_OK},
        {nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_AUTHN_NONE, RPC_C_QOS_CAPABILITIES_DEFAULT, RPC_S_OK},
        {selfName.c_str(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY, 16, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
         RPC_S_UNKNOWN_AUTHN_SERVICE},
        {selfName.c_str(), 7, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH, RPC_S_UNKNOWN_AUTHN_LEVEL},
        {"no-such-user-here", RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
         RPC_S_INVALID_AUTH_IDENTITY},
        {"4294967295", RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
         RPC_S_INVALID_AUTH_IDENTITY},
        {nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
         RPC_S_INVALID_ARG},
    };
    BindingHandle binding(UniqueEndpoint("auth"));
    ASSERT_EQ(binding.status(), RPC_S_OK);
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(std::string(c.principal != nullptr ? c.principal : "(null)") + " level " +
                     std::to_string(c.level) + " service " + std::to_string(c.service));
        std::u16string principal = c.principal != nullptr ? Wide(c.principal) : u"";
        RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION, c.qosCapabilities, RPC_C_QOS_IDENTITY_STATIC,
                                RPC_C_IMP_LEVEL_IDENTIFY};
        EXPECT_EQ(RpcBindingSetAuthInfoExW(binding.handle(), c.principal != nullptr ? principal.data() : nullptr,
                                           c.level, c.service, nullptr, RPC_C_AUTHZ_NONE, &qos),
                  c.status);
    }
    int identity = 0;
    EXPECT_EQ(RpcBindingSetAuthInfoExW(binding.handle(), nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT,
                                       &identity, RPC_C_AUTHZ_NONE, nullptr),
              RPC_S_INVALID_AUTH_IDENTITY);
    EXPECT_EQ(RpcBindingSetAuthInfoExW(binding.handle(), nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT,
                                       nullptr, 1, nullptr),
              RPC_S_UNKNOWN_AUTHZ_SERVICE);
}

// The escapes survive the round trip: a listener on a name full of reserved characters is reached through it.
TEST(StringBindingParse, EscapedEndpointReachesItsSocket) {
    std::string name = UniqueEndpoint("a[b]c,d@e:f=g\\h");
    EchoServer server(name);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(name);
    ASSERT_EQ(binding.status(), RPC_S_OK);
    CallResult result = Exchange(binding.handle(), kEcho, {9, 8, 7});
    EXPECT_EQ(result.status, RPC_S_OK);
    EXPECT_EQ(result.reply, (std::vector<uint8_t>{9, 8, 7}));
}

}  // namespace
