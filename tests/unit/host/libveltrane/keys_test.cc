#include "libveltrane/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <veltrane/crypto.h>
#include <veltrane/string_lib.h>

#include "libveltrane/trust_commands.h"
#include "support/log_capture.h"
#include "support/work_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using veltrane::KeyPtr;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The public half in a PEM file of this name.
fs::path WritePublicKey(const fs::path &path, EVP_PKEY *key)
{
    const veltrane::FilePtr file(fopen(path.c_str(), "w"));
    EXPECT_EQ(PEM_write_PUBKEY(file.get(), key), 1);
    return path;
}

class Keys : public testing::Test {
  protected:
    KeyPtr Own()
    {
        std::string error;
        KeyPtr key = veltrane::OwnKey(&error);
        EXPECT_EQ(error, "");
        return key;
    }

    std::string OwnError()
    {
        std::string error;
        EXPECT_EQ(veltrane::OwnKey(&error), nullptr);
        return error;
    }

    fs::path KeyFile(const std::string &name) const { return work.path / "keys" / name; }

    WorkDirectory work;
};

TEST_F(Keys, ThePairIsMadeOnceAndReadableByTheOwnerAlone)
{
    const std::string identity = veltrane::KeyIdentity(Own().get());
    const std::string bytes = ReadFile(KeyFile("host.priv"));
    struct stat facts {};
    ASSERT_EQ(stat(KeyFile("host.priv").c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    EXPECT_THAT(bytes, HasSubstr("-----BEGIN PRIVATE KEY-----"));
    EXPECT_THAT(ReadFile(veltrane::OwnPublicKeyPath()), HasSubstr("-----BEGIN PUBLIC KEY-----"));

    EXPECT_EQ(veltrane::KeyIdentity(Own().get()), identity);
    EXPECT_EQ(ReadFile(KeyFile("host.priv")), bytes);
}

TEST_F(Keys, TheKeyIsOnTheCurveP256)
{
    const KeyPtr key = Own();
    char group[64] = "";
    EXPECT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof(group), nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
}

TEST_F(Keys, TheIdentityIsTheDigestOfThePublicKeyInDerForm)
{
    const std::string identity = veltrane::KeyIdentity(Own().get());
    std::string body = ReadFile(veltrane::OwnPublicKeyPath());
    body.erase(0, body.find('\n') + 1);
    body.erase(body.find("-----END"));
    std::erase(body, '\n');
    std::vector<unsigned char> der(body.size());
    const int length = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(body.data()),
                                       static_cast<int>(body.size()));
    ASSERT_GT(length, 0);
    const size_t filled = std::count(body.begin(), body.end(), '=');  // what the last group of base64 is filled up with
    unsigned char digest[VT_SHA256_LEN];
    ASSERT_TRUE(HashBytes(der.data(), static_cast<size_t>(length) - filled, digest, HASH_METHOD_SHA256));
    char hex[65];
    StringBytesToHex(hex, sizeof(hex), digest, sizeof(digest));
    EXPECT_EQ(identity, std::string("SHA=") + hex);
}

TEST_F(Keys, AnIdentityIsShaAndSixtyFourLowerCaseHexDigits)
{
    const std::string digits(64, 'a');
    EXPECT_TRUE(veltrane::IsIdentity("SHA=" + digits));
    for (const std::string &text :
         {std::string(), std::string("SHA="), "SHA=" + digits.substr(1), "SHA=" + digits + "a", "sha=" + digits,
          "MD5=" + digits, "SHA=" + std::string(64, 'A'), "SHA=" + std::string(64, 'g'),
          "SHA=" + std::string(61, '0') + "/.."}) {
        EXPECT_FALSE(veltrane::IsIdentity(text)) << text;
    }
}

TEST_F(Keys, APrivateKeyOpenToOthersIsRefused)
{
    Own();
    fs::permissions(KeyFile("host.priv"), fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(OwnError(), "The private key '" + KeyFile("host.priv").string() +
                              "' is open to others: its permissions must be 0600");
}

TEST_F(Keys, ADamagedPrivateKeyIsRefusedAndNotReplaced)
{
    WriteFile(KeyFile("host.priv"), "rubbish");
    fs::permissions(KeyFile("host.priv"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(OwnError(), "'" + KeyFile("host.priv").string() + "' holds no private key in PEM form");
    EXPECT_EQ(ReadFile(KeyFile("host.priv")), "rubbish");
}

TEST_F(Keys, APrivateKeyBehindAPassPhraseIsRefusedWithoutAsking)
{
    const KeyPtr key = NewKey();
    {
        const veltrane::FilePtr file(fopen(KeyFile("host.priv").c_str(), "w"));
        unsigned char phrase[] = "secret";
        ASSERT_EQ(PEM_write_PrivateKey(file.get(), key.get(), EVP_aes_128_cbc(), phrase, 6, nullptr, nullptr), 1);
    }
    fs::permissions(KeyFile("host.priv"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(OwnError(), HasSubstr("holds no private key in PEM form"));
}

TEST_F(Keys, AMissingOrForeignPublicFileIsMended)
{
    const std::string identity = veltrane::KeyIdentity(Own().get());
    const std::string bytes = ReadFile(veltrane::OwnPublicKeyPath());
    fs::remove(veltrane::OwnPublicKeyPath());
    Own();
    EXPECT_EQ(ReadFile(veltrane::OwnPublicKeyPath()), bytes);
    WritePublicKey(veltrane::OwnPublicKeyPath(), NewKey().get());
    Own();
    EXPECT_EQ(ReadFile(veltrane::OwnPublicKeyPath()), bytes);
}

TEST_F(Keys, WithoutADirectoryThereIsNoKey)
{
    fs::remove_all(work.path / "keys");
    EXPECT_EQ(OwnError(), "Could not write '" + KeyFile("host.priv").string() + "': No such file or directory");
}

TEST_F(Keys, MakingThePairLeavesNothingElseBehind)
{
    Own();
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(work.path / "keys")) { names.push_back(entry.path().filename()); }
    EXPECT_THAT(names, testing::UnorderedElementsAre("host.priv", "host.pub"));
}

TEST_F(Keys, TheOwnKeyIsTrustedAndStrangersAreNot)
{
    EXPECT_TRUE(veltrane::IsTrusted(veltrane::KeyIdentity(Own().get())));
    EXPECT_FALSE(veltrane::IsTrusted(veltrane::KeyIdentity(NewKey().get())));
    EXPECT_FALSE(veltrane::IsTrusted(""));
    EXPECT_FALSE(veltrane::IsTrusted("SHA=../host"));
}

TEST_F(Keys, APublicKeyFileGivesTrustUnderItsDigest)
{
    const KeyPtr key = NewKey();
    const std::string identity = veltrane::KeyIdentity(key.get());
    std::string added;
    EXPECT_EQ(veltrane::TrustAdd(WritePublicKey(work.path / "peer.pub", key.get()), "", &added), "");
    EXPECT_EQ(added, identity);
    EXPECT_TRUE(veltrane::IsTrusted(identity));
    EXPECT_TRUE(fs::exists(KeyFile(identity + ".pub")));
    EXPECT_THAT(veltrane::TrustedIdentities(), ElementsAre(identity));
}

TEST_F(Keys, AFileThatHoldsAnotherKeyThanExpectedGivesNoTrust)
{
    const KeyPtr key = NewKey();
    const fs::path file = WritePublicKey(work.path / "peer.pub", key.get());
    const std::string expected = veltrane::KeyIdentity(NewKey().get());
    std::string added = "before";
    EXPECT_EQ(
        veltrane::TrustAdd(file, expected, &added),
        "'" + file.string() + "' holds the key '" + veltrane::KeyIdentity(key.get()) + "', not '" + expected + "'");
    EXPECT_EQ(added, "before");
    EXPECT_THAT(veltrane::TrustedIdentities(), IsEmpty());
    EXPECT_EQ(veltrane::TrustAdd(file, "SHA=short", &added),
              "'SHA=short' is no identity: that is SHA= and 64 lower-case hex digits");
}

TEST_F(Keys, FilesWithoutAPublicKeyGiveNoTrust)
{
    std::string added;
    Own();
    WriteFile(work.path / "rubbish", "rubbish");
    WriteFile(work.path / "empty", "");
    WriteFile(work.path / "large", std::string(100'000, 'x'));
    for (const fs::path &path :
         {work.path / "rubbish", work.path / "empty", work.path / "large", KeyFile("host.priv")}) {
        EXPECT_EQ(veltrane::TrustAdd(path, "", &added), "'" + path.string() + "' holds no public key in PEM form");
    }
    const std::string missing = work.path / "missing";
    EXPECT_EQ(veltrane::TrustAdd(missing, "", &added), "Could not read '" + missing + "': No such file or directory");
    EXPECT_THAT(veltrane::TrustedIdentities(), IsEmpty());
}

TEST_F(Keys, AKeyFileMayHoldMoreThanTheKey)
{
    const KeyPtr key = NewKey();
    const fs::path path = KeyFile(veltrane::KeyIdentity(key.get()) + ".pub");
    Own();
    WritePublicKey(path, key.get());
    WriteFile(path, "the hub's key\n" + ReadFile(KeyFile("host.priv")) + ReadFile(path) + "since May\n");

    EXPECT_TRUE(veltrane::IsTrusted(veltrane::KeyIdentity(key.get())));
}

TEST_F(Keys, AKeyThatIsEncodedInAnotherWayIsTheSameKey)
{
    const KeyPtr key = NewKey();
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    ASSERT_GT(length, 2);
    std::string longer(reinterpret_cast<char *>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    longer.insert(1, 1, '\x81');  // the length of the whole in two bytes, where one would do
    Own();
    {
        const veltrane::FilePtr file(fopen(KeyFile(veltrane::KeyIdentity(key.get()) + ".pub").c_str(), "w"));
        ASSERT_GT(PEM_write(file.get(), PEM_STRING_PUBLIC, "", reinterpret_cast<const unsigned char *>(longer.data()),
                            static_cast<long>(longer.size())),
                  0);
    }

    EXPECT_TRUE(veltrane::IsTrusted(veltrane::KeyIdentity(key.get())));
}

TEST_F(Keys, AKeyUnderAWrongNameTrustsNobody)
{
    const KeyPtr key = NewKey();
    const std::string other = veltrane::KeyIdentity(NewKey().get());
    WritePublicKey(KeyFile(other + ".pub"), key.get());
    EXPECT_FALSE(veltrane::IsTrusted(other));
    EXPECT_FALSE(veltrane::IsTrusted(veltrane::KeyIdentity(key.get())));
    EXPECT_THAT(veltrane::TrustedIdentities(), IsEmpty());
}

TEST_F(Keys, AnIdentityAloneNeedsAKeyThatWasSeen)
{
    const KeyPtr key = NewKey();
    const std::string identity = veltrane::KeyIdentity(key.get());
    std::string added;
    EXPECT_EQ(veltrane::TrustAdd(identity, "", &added),
              "The key '" + identity + "' has not been seen yet: add it by its public key file");
    veltrane::RememberSeenKey(key.get());
    EXPECT_FALSE(veltrane::IsTrusted(identity)) << "being seen is no trust";
    EXPECT_EQ(veltrane::TrustAdd(identity, "", &added), "");
    EXPECT_EQ(added, identity);
    EXPECT_TRUE(veltrane::IsTrusted(identity));
    EXPECT_FALSE(fs::exists(work.path / "keys/seen" / (identity + ".pub")));
}

TEST_F(Keys, ATrustedKeyMayBeAddedAgainByItsIdentity)
{
    const std::string own = veltrane::KeyIdentity(Own().get());
    std::string added;
    EXPECT_EQ(veltrane::TrustAdd(own, "", &added), "");
    EXPECT_EQ(added, own);
    EXPECT_THAT(veltrane::TrustedIdentities(), IsEmpty()) << "the own key needs no file among the others";
}

TEST_F(Keys, SeenKeysAreBoundedAndTheOldestGoesFirst)
{
    std::vector<std::string> identities;
    for (size_t i = 0; i < veltrane::kSeenKeys + 3; ++i) {
        const KeyPtr key = NewKey();
        identities.push_back(veltrane::KeyIdentity(key.get()));
        veltrane::RememberSeenKey(key.get());
        const fs::path file = work.path / "keys/seen" / (identities.back() + ".pub");
        ASSERT_TRUE(fs::exists(file));
        fs::last_write_time(file, fs::file_time_type{} + std::chrono::seconds(i));  // no clock decides which is older
    }
    const auto seen = [this](const std::string &identity) {
        return fs::exists(work.path / "keys/seen" / (identity + ".pub"));
    };
    EXPECT_EQ(std::count_if(identities.begin(), identities.end(), seen), static_cast<long>(veltrane::kSeenKeys));
    EXPECT_FALSE(seen(identities[0]) || seen(identities[1]) || seen(identities[2]));
}

TEST_F(Keys, TrustTakenBackIsGone)
{
    const KeyPtr key = NewKey();
    const std::string identity = veltrane::KeyIdentity(key.get());
    ASSERT_EQ(veltrane::TrustKey(key.get()), "");
    EXPECT_EQ(veltrane::TrustRemove(identity), "");
    EXPECT_FALSE(veltrane::IsTrusted(identity));
    EXPECT_EQ(veltrane::TrustRemove(identity), "'" + identity + "' is not among the trusted keys");
}

TEST_F(Keys, TheOwnKeyCannotBeRemovedAndOnlyIdentitiesCan)
{
    const std::string own = veltrane::KeyIdentity(Own().get());
    EXPECT_EQ(veltrane::TrustRemove(own), "'" + own + "' is the host's own key: it is always trusted");
    EXPECT_EQ(veltrane::TrustRemove("../../etc/passwd"),
              "'../../etc/passwd' is no identity: that is SHA= and 64 lower-case hex digits");
    EXPECT_TRUE(veltrane::IsTrusted(own));
}

TEST_F(Keys, TheListIsAscendingAndWithoutTheOwnKey)
{
    Own();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        const KeyPtr key = NewKey();
        ASSERT_EQ(veltrane::TrustKey(key.get()), "");
        expected.push_back(veltrane::KeyIdentity(key.get()));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(veltrane::TrustedIdentities(), expected);
}

TEST_F(Keys, TrustThatCannotBeWrittenIsAFailure)
{
    fs::remove_all(work.path / "keys");
    const KeyPtr key = NewKey();
    EXPECT_THAT(veltrane::TrustKey(key.get()), HasSubstr("No such file or directory"));
    veltrane::RememberSeenKey(key.get());  // of no consequence, and no crash
    EXPECT_FALSE(fs::exists(work.path / "keys"));
}

TEST_F(Keys, TheCommandsPrintFactsAndLogFailuresOnce)
{
    const KeyPtr key = NewKey();
    const std::string identity = veltrane::KeyIdentity(key.get());
    const fs::path file = WritePublicKey(work.path / "peer.pub", key.get());
    LogCapture log;

    testing::internal::CaptureStdout();
    EXPECT_EQ(veltrane::KeyCommand(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              veltrane::KeyIdentity(Own().get()) + "\n" + veltrane::OwnPublicKeyPath() + "\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(veltrane::TrustAddCommand(file, identity), 0);
    EXPECT_EQ(veltrane::TrustListCommand(), 0);
    EXPECT_EQ(veltrane::TrustRemoveCommand(identity), 0);
    EXPECT_EQ(veltrane::TrustListCommand(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), identity + "\n" + identity + "\n");
    EXPECT_THAT(log.UpTo(LOG_LEVEL_ERR), IsEmpty());

    EXPECT_EQ(veltrane::TrustRemoveCommand(identity), 1);
    EXPECT_EQ(veltrane::TrustAddCommand("SHA=nothing", ""), 1);
    EXPECT_THAT(log.UpTo(LOG_LEVEL_ERR),
                ElementsAre(LogCapture::Line(LOG_LEVEL_ERR, "'" + identity + "' is not among the trusted keys"),
                            LogCapture::Line(LOG_LEVEL_ERR,
                                             "'SHA=nothing' is no identity: that is SHA= and 64 "
                                             "lower-case hex digits")));
}

}  // namespace
