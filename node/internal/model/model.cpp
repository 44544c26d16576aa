/*
 * Writes each API record as one compact JSON object through a JSONWriter, with keys in the order
 * of the record's fields. Members, files and messages go through the borrowed views, so a Message
 * and a MessageView built from database rows give the same text. A nested record (an auth result's
 * group, member and tokens, or a message's sender and file) is written by calling its own writer
 * right after Key, which leaves the writer expecting one value. Empty optional texts and absent
 * optionals leave out their key instead of writing null; only an event's empty payload becomes
 * null.
 */
#include "node/internal/model/model.h"

namespace quilban::node::model {

// The records a page writes fifty times over (a message, its sender and file) name their keys as
// string_view literals, whose lengths are known when compiling rather than counted on each call.
using namespace std::string_view_literals;

void WriteJSON(JSONWriter& w, Group const& v) {
    w.BeginObject()
        .Field("id", v.ID)
        .Field("title", v.Title)
        .Field("owner_member_id", v.OwnerMemberID)
        .Key("created_at")
        .TimeValue(v.CreatedAt)
        .EndObject();
}

namespace {

void writeMember(JSONWriter& w, MemberView const& v) {
    w.BeginObject()
        .Field("id"sv, v.ID)
        .Field("group_id"sv, v.GroupID)
        .Field("display_name"sv, v.DisplayName)
        .FieldIfNotEmpty("username"sv, v.Username)
        .FieldIfNotEmpty("avatar_url"sv, v.AvatarURL)
        .Field("role"sv, v.Role)
        .Key("created_at"sv)
        .TimeValue(v.CreatedAt)
        .EndObject();
}

void writeFile(JSONWriter& w, FileView const& v) {
    w.BeginObject()
        .Field("id"sv, v.ID)
        .Field("group_id"sv, v.GroupID)
        .Field("name"sv, v.Name)
        .Field("mime"sv, v.Mime)
        .Key("size"sv)
        .Int(v.Size)
        .Key("created_at"sv)
        .TimeValue(v.CreatedAt)
        .EndObject();
}

// The view borrows the Member's strings, so it is valid only while that Member lives; each caller
// here uses it at once within the same WriteJSON call.
MemberView viewOf(Member const& v) {
    return {v.ID, v.GroupID, v.DisplayName, v.Username, v.AvatarURL, v.Role, v.CreatedAt};
}

FileView viewOf(File const& v) { return {v.ID, v.GroupID, v.Name, v.Mime, v.Size, v.CreatedAt}; }

}  // namespace

void WriteJSON(JSONWriter& w, Member const& v) { writeMember(w, viewOf(v)); }

void WriteJSON(JSONWriter& w, OwnerProfile const& v) {
    w.BeginObject()
        .Field("display_name", v.DisplayName)
        .FieldIfNotEmpty("username", v.Username)
        .FieldIfNotEmpty("avatar_url", v.AvatarURL)
        .EndObject();
}

void WriteJSON(JSONWriter& w, SessionTokens const& v) {
    w.BeginObject()
        .Field("access_token", v.AccessToken)
        .Field("refresh_token", v.RefreshToken)
        .Key("access_expires_at")
        .TimeValue(v.AccessExpiresAt)
        .Key("refresh_expires_at")
        .TimeValue(v.RefreshExpiresAt)
        .EndObject();
}

void WriteJSON(JSONWriter& w, AuthResult const& v) {
    w.BeginObject().Field("node_id", v.NodeID).Key("group");
    WriteJSON(w, v.Group);
    w.Key("member");
    WriteJSON(w, v.Member);
    w.Key("tokens");
    WriteJSON(w, v.Tokens);
    w.EndObject();
}

void WriteJSON(JSONWriter& w, NodeInfo const& v) {
    w.BeginObject()
        .Field("node_id", v.NodeID)
        .Field("version", v.Version)
        .Key("provisioned")
        .Bool(v.Provisioned)
        .Key("now")
        .TimeValue(v.Now)
        .EndObject();
}

void WriteJSON(JSONWriter& w, File const& v) { writeFile(w, viewOf(v)); }

void WriteJSON(JSONWriter& w, MessageView const& v) {
    w.BeginObject().Field("id"sv, v.ID).Field("client_id"sv, v.ClientID).Field("group_id"sv, v.GroupID).Key("sender"sv);
    writeMember(w, v.Sender);
    // An empty Text drops the "text" key entirely, so a message with Kind "image" and no text has
    // no "text" key at all.
    w.Field("kind"sv, v.Kind).FieldIfNotEmpty("text"sv, v.Text);
    if (v.File) {
        w.Key("file"sv);
        writeFile(w, *v.File);
    }
    w.Key("created_at"sv).TimeValue(v.CreatedAt).EndObject();
}

void WriteJSON(JSONWriter& w, Message const& v) {
    // File starts empty and is filled only when the message has one, because viewOf needs a File
    // to exist. Every view borrows from v, which outlives the WriteJSON call below.
    MessageView view{v.ID, v.ClientID, v.GroupID, viewOf(v.Sender), v.Kind, v.Text, std::nullopt, v.CreatedAt};
    if (v.File) view.File = viewOf(*v.File);
    WriteJSON(w, view);
}

// The two constants cover keys, punctuation, millisecond times and the size; the texts add their
// raw lengths. For example, a message without a file whose Text is "hi" and whose ten other texts
// are 10 bytes each gives 230 + 100 + 2 = 332. Escapes and longer fractions of a second only make
// the real text longer.
std::size_t JSONSizeHint(Message const& v) {
    // The keys, quotes and punctuation of a message with its sender, and of a file, with times to
    // the millisecond ("2026-01-02T15:04:05.123Z") and a ten-digit size.
    constexpr std::size_t kMessage = 230;
    constexpr std::size_t kFile = 110;
    std::size_t n = kMessage + v.ID.size() + v.ClientID.size() + v.GroupID.size() + v.Kind.size() + v.Text.size() +
                    v.Sender.ID.size() + v.Sender.GroupID.size() + v.Sender.DisplayName.size() +
                    v.Sender.Username.size() + v.Sender.AvatarURL.size() + v.Sender.Role.size();
    if (v.File) n += kFile + v.File->ID.size() + v.File->GroupID.size() + v.File->Name.size() + v.File->Mime.size();
    return n;
}

void WriteJSON(JSONWriter& w, Invite const& v) {
    w.BeginObject()
        .Field("id", v.ID)
        .Field("group_id", v.GroupID)
        .FieldIfNotEmpty("code", v.Code)
        .Key("max_uses")
        .Int(v.MaxUses)
        .Key("uses")
        .Int(v.Uses);
    // With no ExpiresAt the key is left out rather than written as null, so a missing "expires_at"
    // means the invite never expires.
    if (v.ExpiresAt) w.Key("expires_at").TimeValue(*v.ExpiresAt);
    w.Key("created_at").TimeValue(v.CreatedAt).EndObject();
}

void WriteJSON(JSONWriter& w, InvitePreview const& v) {
    w.BeginObject().Field("node_id", v.NodeID).Key("group");
    WriteJSON(w, v.Group);
    // A preview carries no code, only how often the invite has been used and its limit.
    w.Key("max_uses").Int(v.MaxUses).Key("uses").Int(v.Uses);
    if (v.ExpiresAt) w.Key("expires_at").TimeValue(*v.ExpiresAt);
    w.EndObject();
}

void WriteJSON(JSONWriter& w, Event const& v) {
    w.BeginObject()
        .Field("id", v.ID)
        .Field("type", v.Type)
        .Field("node_id", v.NodeID)
        .Field("group_id", v.GroupID)
        .Key("payload");
    // Raw writes its text unchanged, so an empty payload would leave the key without a value and
    // break the JSON; null is written in its place.
    if (v.Payload.empty()) {
        w.Null();
    } else {
        w.Raw(v.Payload);
    }
    w.Key("created_at").TimeValue(v.CreatedAt).EndObject();
}

}  // namespace quilban::node::model
