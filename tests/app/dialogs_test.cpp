/*
 * Tests the quality, allowlist and network dialogs and FormatBitrate on an offscreen app. Each
 * test builds a dialog from stored settings, finds its widgets by type, order of creation or text,
 * then changes them. It clicks a button through ClickButton and compares the dialog's result and
 * returned settings with what is expected. Screenshots are saved for some states. The allowlist
 * cancel test also checks that the settings file is left byte for byte as it was.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include "allowlist_dialog.h"
#include "network_dialog.h"
#include "offscreen_app.h"
#include "quality_dialog.h"

namespace lomund::ui {
namespace {

using test::ClickButton;

constexpr char kUuidId[] = "usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60";

class DialogTest : public testing::Test {
 protected:
  test::OffscreenApp app_;
};

// True when any label in the dialog has exactly this text.
bool HasLabel(const QWidget& dialog, const QString& text) {
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->text() == text) return true;
  }
  return false;
}

TEST(FormatBitrateTest, Table) {
  // Below 1000 the value is shown exactly in kbit/s; from 1000 it is shown in Mbit/s with two
  // significant digits: 1596 gives 1.596, shown "1.6"; 24512 gives "25"; 100768 gives 100.8, shown
  // "1e+02".
  const std::vector<std::pair<std::uint32_t, QString>> cases = {
      {0, "0 kbit/s"},       {96, "96 kbit/s"},      {999, "999 kbit/s"},    {1000, "1 Mbit/s"},
      {1500, "1.5 Mbit/s"},  {1596, "1.6 Mbit/s"},   {6000, "6 Mbit/s"},     {6128, "6.1 Mbit/s"},
      {10000, "10 Mbit/s"},  {24512, "25 Mbit/s"},   {100768, "1e+02 Mbit/s"}, {4294967295u, "4.3e+06 Mbit/s"},
  };
  for (const auto& [kbps, text] : cases) EXPECT_EQ(FormatBitrate(kbps), text) << kbps;
}

// The size, frame-rate, picture and sound choices, in that order.
QList<QComboBox*> Choices(const QualityDialog& dialog) { return dialog.findChildren<QComboBox*>(); }

// The cost estimate is the label starting with "About "; empty when none.
QString Estimate(const QualityDialog& dialog) {
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->text().startsWith("About ")) return label->text();
  }
  return {};
}

TEST_F(DialogTest, QualityDialogShowsTheSettingsAndTheirCost) {
  // true here brings up the note about a share already running; the dialogs built with false do
  // not show it.
  QualityDialog dialog(QualitySettings{}, true, nullptr);
  const QList<QComboBox*> choices = Choices(dialog);
  ASSERT_EQ(choices.size(), 4);
  EXPECT_EQ(choices[0]->currentText(), "1280 x 720");
  EXPECT_EQ(choices[1]->currentText(), "30 per second");
  EXPECT_EQ(choices[2]->currentText(), "6 Mbit/s");
  EXPECT_EQ(choices[3]->currentText(), "128 kbit/s");
  // Default 6000 kbit/s of picture plus 128 of sound is 6128, shown "6.1 Mbit/s"; four viewers
  // make 24512, shown "25 Mbit/s".
  EXPECT_EQ(Estimate(dialog), "About 6.1 Mbit/s of upload for each person watching, so 25 Mbit/s for four.");
  EXPECT_TRUE(HasLabel(dialog, "You're sharing now, so this applies to the next share. The one running keeps what "
                               "it started with."));
  test::SaveScreenshot(dialog, "quality_dialog");

  // Size and frame rate leave the estimate alone; picture and sound change it at once.
  choices[0]->setCurrentIndex(0);
  choices[1]->setCurrentIndex(2);
  EXPECT_EQ(Estimate(dialog), "About 6.1 Mbit/s of upload for each person watching, so 25 Mbit/s for four.");
  // 25000 + 192 = 25192, shown "25"; four times is 100768, shown "1e+02".
  choices[2]->setCurrentIndex(choices[2]->findData(25000u));
  choices[3]->setCurrentIndex(choices[3]->findData(192u));
  EXPECT_EQ(Estimate(dialog), "About 25 Mbit/s of upload for each person watching, so 1e+02 Mbit/s for four.");
}

// Stored values not in the lists are shown as extra entries, with the size added as the last one.
TEST_F(DialogTest, QualityDialogKeepsValuesOutsideTheLists) {
  QualitySettings stored;
  stored.width = 1001;
  stored.height = 601;
  stored.fps = 25;
  stored.videoKbps = 1234;
  stored.audioKbps = 96;
  stored.mono = true;
  QualityDialog dialog(stored, false, nullptr);
  const QList<QComboBox*> choices = Choices(dialog);
  EXPECT_EQ(choices[0]->currentText(), "1001 x 601");
  EXPECT_EQ(choices[0]->currentIndex(), choices[0]->count() - 1);
  EXPECT_EQ(choices[1]->currentText(), "25 per second");
  EXPECT_EQ(choices[2]->currentText(), "1.2 Mbit/s");
  EXPECT_FALSE(HasLabel(dialog, "You're sharing now, so this applies to the next share. The one running keeps "
                                "what it started with."));
  ClickButton(dialog, QDialogButtonBox::Ok);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  QualitySettings expected = stored;
  // The odd size is shown as stored but saved as 1000 x 600; everything else is saved unchanged.
  expected.width = 1000;
  expected.height = 600;
  EXPECT_EQ(dialog.settings(), expected);
}

TEST_F(DialogTest, QualityDialogCancelKeepsTheSettings) {
  QualityDialog dialog(QualitySettings{}, false, nullptr);
  Choices(dialog)[1]->setCurrentIndex(2);
  // A changed frame rate and the checked box are both thrown away by Cancel.
  dialog.findChild<QCheckBox*>()->setChecked(true);
  ClickButton(dialog, QDialogButtonBox::Cancel);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.settings(), QualitySettings{});
}

// Finds the list, the id field (first line edit), the name field (second) and the two buttons by
// their labels.
struct AllowlistWidgets {
  explicit AllowlistWidgets(AllowlistDialog& dialog)
      : entries(dialog.findChild<QListWidget*>()), user_id(dialog.findChildren<QLineEdit*>()[0]),
        name(dialog.findChildren<QLineEdit*>()[1]) {
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
      if (button->text() == "Add") add = button;
      if (button->text() == "Remove selected") remove = button;
    }
  }
  QStringList Rows() const {
    QStringList rows;
    for (int i = 0; i < entries->count(); ++i) rows << entries->item(i)->text();
    return rows;
  }
  QListWidget* entries;
  QLineEdit* user_id;
  QLineEdit* name;
  QPushButton* add = nullptr;
  QPushButton* remove = nullptr;
};

TEST_F(DialogTest, AllowlistDialogAddsTrimmedAndMarksBadIds) {
  AllowlistDialog dialog(Allowlist{}, nullptr);
  AllowlistWidgets widgets(dialog);
  EXPECT_EQ(widgets.entries->count(), 0);
  EXPECT_FALSE(widgets.remove->isEnabled());

  widgets.user_id->setText("alice");
  widgets.name->setText("Alice");
  widgets.add->click();
  // A bad id is marked with a red border and a tool tip; both fields keep their text and nothing
  // is added.
  EXPECT_EQ(widgets.user_id->styleSheet(), "QLineEdit { border: 1px solid red; }");
  EXPECT_TRUE(widgets.user_id->toolTip().startsWith("That isn't a VRChat user id. They look like usr_0f3e9a52"));
  EXPECT_EQ(widgets.user_id->text(), "alice");
  EXPECT_EQ(widgets.name->text(), "Alice");
  EXPECT_EQ(widgets.entries->count(), 0);

  // Surrounding spaces are trimmed from the id and the name, giving the row "Ana (…)".
  widgets.user_id->setText(QString("  %1  ").arg(kUuidId));
  widgets.name->setText(" Ana ");
  widgets.add->click();
  widgets.user_id->setText("Xq4TmP7wRz");
  widgets.name->setText("<b>On your list</b> & co");
  widgets.add->click();
  // A good add clears the mark and empties both fields.
  EXPECT_EQ(widgets.user_id->styleSheet(), "");
  EXPECT_EQ(widgets.user_id->toolTip(), "");
  EXPECT_EQ(widgets.user_id->text(), "");
  EXPECT_EQ(widgets.name->text(), "");
  EXPECT_EQ(widgets.Rows(), (QStringList{QString("Ana (%1)").arg(kUuidId), "<b>On your list</b> & co (Xq4TmP7wRz)"}));
  test::SaveScreenshot(dialog, "allowlist_dialog");

  widgets.entries->setCurrentRow(0);
  EXPECT_TRUE(widgets.remove->isEnabled());
  widgets.remove->click();
  // With the selected row gone, Remove turns itself off again.
  EXPECT_FALSE(widgets.remove->isEnabled());
  EXPECT_EQ(widgets.Rows(), QStringList{"<b>On your list</b> & co (Xq4TmP7wRz)"});
  ClickButton(dialog, QDialogButtonBox::Save);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_EQ(dialog.allowlist().entries.size(), 1u);
  EXPECT_EQ(dialog.allowlist().entries[0].user_id, "Xq4TmP7wRz");
}

TEST_F(DialogTest, AllowlistDialogCancelLeavesTheStoreAlone) {
  // One stored entry of id and name joined by |; the escaped quotes in the file appear as plain
  // quotes in the row.
  app_.settings().Write("[access]\nallowlist=\"Xq4TmP7wRz|Bo, \\\"x\\\"\"\n");
  const std::string before = app_.settings().Read();
  {
    AllowlistDialog dialog(LoadAllowlist(), nullptr);
    AllowlistWidgets widgets(dialog);
    EXPECT_EQ(widgets.Rows(), QStringList{"Bo, \"x\" (Xq4TmP7wRz)"});
    widgets.user_id->setText(kUuidId);
    widgets.add->click();
    widgets.entries->setCurrentRow(0);
    widgets.remove->click();
    ClickButton(dialog, QDialogButtonBox::Cancel);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
  // Cancel leaves the file exactly as it was, despite an add and a remove in the dialog.
  EXPECT_EQ(app_.settings().Read(), before);
}

struct NetworkCase {
  std::string stored;
  QString shown;
  bool custom_enabled;
  QString hint;
};

TEST_F(DialogTest, NetworkDialogChoiceTable) {
  // Each stored choice picks the matching entry and its hint; only "custom" turns on the custom
  // field.
  const std::vector<NetworkCase> cases = {
      {"google", "Google", false,
       "Reachable from almost anywhere. Tells Google when you start a connection."},
      {"custom", "Custom...", true, "A STUN server you run or trust."},
      {"none", "None", false, "Contacts nothing. Works on a LAN, won't connect between two homes."},
      {"Cloudflare", "Cloudflare", false,
       "Already involved: Lomund's links and signalling go through Cloudflare."},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.stored);
    NetworkSettings settings;
    settings.stun = c.stored;
    settings.customStun = "stun:mine:3478";
    NetworkDialog dialog(settings, nullptr);
    EXPECT_EQ(dialog.findChild<QComboBox*>()->currentText(), c.shown);
    EXPECT_EQ(dialog.findChildren<QLineEdit*>()[0]->isEnabled(), c.custom_enabled);
    EXPECT_TRUE(HasLabel(dialog, c.hint));
  }
}

TEST_F(DialogTest, NetworkDialogTrimsOnlyTheUrls) {
  NetworkSettings stored;
  stored.stun = "custom";
  // A credential with spaces and non-ASCII bytes must come back unchanged.
  stored.turnCredential = " p\xc3\xa4ss ";
  NetworkDialog dialog(stored, nullptr);
  const QList<QLineEdit*> fields = dialog.findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 4);
  EXPECT_EQ(fields[3]->echoMode(), QLineEdit::Password);
  EXPECT_EQ(fields[0]->placeholderText(), "stun:stun.example.net:3478");
  EXPECT_EQ(fields[1]->placeholderText(), "turn:turn.example.net:3478");
  EXPECT_TRUE(HasLabel(dialog, "The password is encrypted, and only this user account can read it."));
  // Only the two server URLs are trimmed; the user name and password keep their spaces.
  fields[0]->setText("  stun:mine:3478 ");
  fields[1]->setText(" turn:relay:3478\t");
  fields[2]->setText(" me ");
  test::SaveScreenshot(dialog, "network_dialog");
  // The custom text survives choosing a preset and is saved all the same.
  auto* choice = dialog.findChild<QComboBox*>();
  // Choosing a preset turns the custom field off but keeps its text.
  choice->setCurrentIndex(choice->findData("google"));
  EXPECT_FALSE(fields[0]->isEnabled());
  ClickButton(dialog, QDialogButtonBox::Ok);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  NetworkSettings expected;
  expected.stun = "google";
  expected.customStun = "stun:mine:3478";
  expected.turnUrl = "turn:relay:3478";
  expected.turnUser = " me ";
  expected.turnCredential = " p\xc3\xa4ss ";
  EXPECT_EQ(dialog.settings(), expected);
}

// OK with a server address that cannot work keeps the dialog open and says,
// under the field, what is wrong and how to write it; once mended, OK saves.
TEST_F(DialogTest, NetworkDialogSaysWhatIsWrongBeforeSaving) {
  // Each message is the reason followed by how to write that kind of address.
  const QString how_turn = " Write it as turn:name:port, for example turn:turn.example.net:3478.";
  const QString how_stun = " Write it as stun:name:port, for example stun:stun.example.net:3478.";
  struct Case {
    QString custom;  // with "Custom..." chosen
    QString relay;
    QString said;    // empty: accepted
  } const cases[] = {
      {"", "my.turn.server 3478",
       "The server's name is missing, or holds a blank or a character no name has." + how_turn},
      {"", "turn.example.net:3478", "A relay's address begins with turn:." + how_turn},
      {"", "stun:turn.example.net:3478", "A relay's address begins with turn:." + how_turn},
      {"", "turns:turn.example.net:5349", "Lomund can't reach a relay over TLS (turns: or transport=tls)." + how_turn},
      {"", "turn:turn.example.net:70000", "The port must be a number from 1 to 65535." + how_turn},
      {"", "turn:turn.example.net?transport=sctp", "The transport must be udp or tcp." + how_turn},
      {"turn:stun.example.net", "", "It is not a STUN address." + how_stun},
      {"stun:stun.example.net 3478", "",
       "The server's name is missing, or holds a blank or a character no name has." + how_stun},
      {"stun.example.net:3478", "turn:relay.example.net:3478?transport=tcp", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.custom + " | " + c.relay).toStdString());
    NetworkSettings stored;
    stored.stun = "custom";
    NetworkDialog dialog(stored, nullptr);
    dialog.show();
    const QList<QLineEdit*> fields = dialog.findChildren<QLineEdit*>();
    fields[0]->setText(c.custom);
    fields[1]->setText(c.relay);
    ClickButton(dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(dialog.result(), c.said.isEmpty() ? QDialog::Accepted : QDialog::Rejected);
    // A refused OK leaves the dialog shown.
    EXPECT_EQ(dialog.isVisible(), !c.said.isEmpty());
    if (c.said.isEmpty()) continue;
    ASSERT_TRUE(HasLabel(dialog, c.said));
    if (c.relay == "my.turn.server 3478") test::SaveScreenshot(dialog, "network_dialog_bad_relay", true);
    // Mended, the same dialog saves.
    fields[0]->setText("stun:stun.example.net:3478");
    fields[1]->setText("turn:my.turn.server:3478");
    ClickButton(dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.settings().turnUrl, "turn:my.turn.server:3478");
  }
}

// A bad custom address does not stop a save while a preset is chosen: it is
// not used.
TEST_F(DialogTest, NetworkDialogLetsAnUnusedCustomAddressBe) {
  NetworkSettings stored;
  stored.stun = "none";
  stored.customStun = "stun:my server";
  // With a preset chosen, the bad custom address neither blocks saving nor changes.
  NetworkDialog dialog(stored, nullptr);
  ClickButton(dialog, QDialogButtonBox::Ok);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.settings().customStun, "stun:my server");
}

TEST_F(DialogTest, NetworkDialogAsksAgainForAPasswordThatCouldNotBeRead) {
  const QString notice = "The saved password couldn't be read (its key file is damaged or missing). Enter it again.";
  // The notice is shown exactly when the stored password is marked unreadable.
  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable);
    NetworkSettings stored;
    stored.turnUrl = "turn:relay:3478";
    stored.turnCredentialUnreadable = unreadable;
    NetworkDialog dialog(stored, nullptr);
    EXPECT_EQ(HasLabel(dialog, notice), unreadable);
  }
}

}  // namespace
}  // namespace lomund::ui
