/*
 * Builds the Network dialog around its own copy of NetworkSettings. It fills the STUN combo with
 * the presets and adds a Custom entry at the end, whose data is kCustom. ChoiceChanged runs once
 * at construction and again on each combo change: it enables the custom field and shows the hint
 * for the choice. Accept checks both addresses with the transport checks and shows any problem in
 * a red label under its field. It writes the fields back into settings_ and closes only when both
 * addresses pass, so a cancelled dialog leaves the copy as it came in.
 */
#include "network_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "lomund/transport/ice_presets.h"
#include "plain_text.h"

namespace lomund::ui {
namespace {

// The item data of the Custom entry. ChoiceChanged and Accept compare the combo's current data
// against it.
constexpr char kCustom[] = "custom";

// A string_view need not end in a null, so the pointer and the length are passed explicitly.
QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// What is wrong with an address, as a sentence; empty when nothing is.
QString ProblemText(transport::IceUrlProblem problem) {
  switch (problem) {
    case transport::IceUrlProblem::None: return {};
    case transport::IceUrlProblem::NotStun: return NetworkDialog::tr("It is not a STUN address.");
    case transport::IceUrlProblem::NotTurn: return NetworkDialog::tr("A relay's address begins with turn:.");
    case transport::IceUrlProblem::TlsNotSupported:
      return NetworkDialog::tr("Lomund can't reach a relay over TLS (turns: or transport=tls).");
    case transport::IceUrlProblem::BadHost:
      return NetworkDialog::tr("The server's name is missing, or holds a blank or a character no name has.");
    case transport::IceUrlProblem::BadPort: return NetworkDialog::tr("The port must be a number from 1 to 65535.");
    case transport::IceUrlProblem::BadTransport: return NetworkDialog::tr("The transport must be udp or tcp.");
    case transport::IceUrlProblem::BadUserInfo:
      return NetworkDialog::tr("The user name or password in it is written wrongly (a % must begin two hex digits).");
  }
  // This is reached only by a value outside the listed enumerators.
  return {};
}

// Shows what is wrong under a field, or hides the label; true when nothing is.
bool ShowProblem(QLabel* label, const QString& problem, const QString& how) {
  label->setVisible(!problem.isEmpty());
  if (problem.isEmpty()) return true;
  // The problem comes first and the help follows it, for example "The port must be a number from 1
  // to 65535. Write it as turn:name:port, ...".
  label->setText(problem + " " + how);
  return false;
}

QLabel* ProblemLabel(QWidget* parent) {
  QLabel* label = WrappedLabel(QString(), parent);
  SetPlainText(label);
  label->setStyleSheet("QLabel { color: #c01c28; }");
  // The label stays hidden until ShowProblem has something to report.
  label->hide();
  return label;
}

}  // namespace

// The line edits read settings_, not the parameter, because settings_ has already been moved in by
// the time they are built and the parameter is then empty.
NetworkDialog::NetworkDialog(NetworkSettings settings, QWidget* parent)
    : QDialog(parent),
      settings_(std::move(settings)),
      stun_(new QComboBox(this)),
      hint_(WrappedLabel(QString(), this)),
      custom_stun_(new QLineEdit(QString::fromStdString(settings_.customStun), this)),
      relay_(new QLineEdit(QString::fromStdString(settings_.turnUrl), this)),
      user_(new QLineEdit(QString::fromStdString(settings_.turnUser), this)),
      password_(new QLineEdit(QString::fromStdString(settings_.turnCredential), this)),
      stun_problem_(ProblemLabel(this)),
      relay_problem_(ProblemLabel(this)) {
  setWindowTitle(tr("Network"));
  setMinimumWidth(560);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(WrappedLabel(tr("To reach someone on another network, Lomund needs this computer's public "
                                    "address. A STUN server tells it. That server sees that you are connecting, and "
                                    "nothing else."),
                                 this));

  for (const transport::StunPreset& preset : transport::StunPresets()) {
    stun_->addItem(FromView(preset.label), FromView(preset.id));
  }
  stun_->addItem(tr("Custom..."), QString::fromLatin1(kCustom));
  // findData gives -1 when the saved id matches no entry, for example an empty or unknown id.
  // std::max then falls back to index 0, the first preset.
  stun_->setCurrentIndex(std::max(0, stun_->findData(QString::fromStdString(settings_.stun))));
  custom_stun_->setPlaceholderText(QStringLiteral("stun:stun.example.net:3478"));
  auto* stun_form = new QFormLayout;
  stun_form->addRow(tr("Address lookup (STUN)"), stun_);
  stun_form->addRow(QString(), hint_);
  stun_form->addRow(tr("Custom STUN"), custom_stun_);
  stun_form->addRow(QString(), stun_problem_);
  layout->addLayout(stun_form);

  layout->addWidget(WrappedLabel(tr("Some connections can't be made directly, usually behind a strict router or on "
                                    "mobile. A TURN relay carries the video for those. Lomund doesn't provide one: a "
                                    "relay sees your traffic and pays for the bandwidth, so it has to be yours."),
                                 this));
  relay_->setPlaceholderText(QStringLiteral("turn:turn.example.net:3478"));
  password_->setEchoMode(QLineEdit::Password);
  auto* relay_form = new QFormLayout;
  relay_form->addRow(tr("Relay (TURN)"), relay_);
  relay_form->addRow(QString(), relay_problem_);
  relay_form->addRow(tr("Username"), user_);
  relay_form->addRow(tr("Password"), password_);
  // This extra row appears only when the stored password could not be read. The password field
  // then starts with whatever text the settings held.
  if (settings_.turnCredentialUnreadable) {
    relay_form->addRow(QString(), WrappedLabel(tr("The saved password couldn't be read (its key file is damaged or "
                                                  "missing). Enter it again."),
                                               this));
  }
  layout->addLayout(relay_form);
  layout->addWidget(WrappedLabel(tr("The password is encrypted, and only this user account can read it."), this));
  layout->addWidget(
      WrappedLabel(tr("Applies to your next share. Anything already connected keeps its current settings."), this));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &NetworkDialog::Accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(stun_, &QComboBox::currentIndexChanged, this, &NetworkDialog::ChoiceChanged);
  // The connection fires only on later changes, so this first call sets the custom field's enabled
  // state and the hint for the saved choice.
  ChoiceChanged();
}

void NetworkDialog::ChoiceChanged() {
  const std::string id = stun_->currentData().toString().toStdString();
  // Disabling the custom field keeps its text, so switching back to Custom restores what was
  // typed.
  custom_stun_->setEnabled(id == kCustom);
  if (id == kCustom) {
    hint_->setText(tr("A STUN server you run or trust."));
    return;
  }
  const transport::StunPreset* preset = transport::FindStunPreset(id);
  // A preset id that FindStunPreset does not know leaves the hint empty.
  hint_->setText(preset != nullptr ? FromView(preset->description) : QString());
}

void NetworkDialog::Accept() {
  // An empty custom server asks nobody, and an empty relay means none.
  const std::string custom = custom_stun_->text().trimmed().toStdString();
  const std::string relay = relay_->text().trimmed().toStdString();
  const bool custom_chosen = stun_->currentData().toString() == QLatin1String(kCustom);
  // The custom address is checked only when Custom is chosen and the field is not empty. In every
  // other case ShowProblem gets an empty problem, hides the label and reports success.
  const bool stun_works = ShowProblem(
      stun_problem_,
      custom_chosen && !custom.empty() ? ProblemText(transport::CheckStunUrl(custom)) : QString(),
      tr("Write it as stun:name:port, for example stun:stun.example.net:3478."));
  // The relay is checked whenever one is given, whichever STUN choice is made.
  const bool relay_works =
      ShowProblem(relay_problem_, relay.empty() ? QString() : ProblemText(transport::CheckTurnUrl(relay)),
                  tr("Write it as turn:name:port, for example turn:turn.example.net:3478."));
  if (!stun_works || !relay_works) {
    (stun_works ? relay_ : custom_stun_)->setFocus();
    return;
  }
  settings_.stun = stun_->currentData().toString().toStdString();
  // The custom address is saved even when a preset is chosen, so it survives a later switch back
  // to Custom.
  settings_.customStun = custom_stun_->text().trimmed().toStdString();
  settings_.turnUrl = relay_->text().trimmed().toStdString();
  // The user name and password are stored exactly as typed, without trimming, unlike the two
  // addresses.
  settings_.turnUser = user_->text().toStdString();
  settings_.turnCredential = password_->text().toStdString();
  // accept() comes last, so a caller that sees Accepted reads the updated settings().
  accept();
}

}  // namespace lomund::ui
