/*
 * Installs and removes the Excel add-in manifest through server::local_setup and tells the user
 * the result in an alert. _install_excel_addin and the prompt share
 * _install_excel_addin_and_alert, so both report in the same way. Standard exceptions from
 * installing or removing are caught, logged and shown rather than passed to the caller.
 */
#include "menubar/menubar.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "server/addin_manifest.hpp"

namespace tickwell::menubar {

namespace {
log::Logger& logger() { return log::get("menubar"); }
}  // namespace

void TickwellMenuBar::_install_excel_addin() { _install_excel_addin_and_alert(); }

void TickwellMenuBar::_install_excel_addin_and_alert(const std::string& title) {
    std::string message;
    try {
        const Json result = server::local_setup::install_excel_addin(_base_path);
        message = "Excel add-in manifest is installed at:\n" + result["path"].get<std::string>() +
                  "\n\nRestart Excel to load it.";
    } catch (const std::exception&) {
        logger().exception(std::current_exception(), "Could not install Excel add-in");
        message = "Could not install Excel add-in:\n" + exception_text(std::current_exception()) +
                  "\n\nSee the log for details.";
    }
    // Reached after success and failure alike, so the user gets one closing alert either way.
    alert(title, message);
}

void TickwellMenuBar::_prompt_install_excel_addin_if_needed(ui::Timer* timer) {
    // Stopped before any return, so that a repeating timer does not keep calling this; a null
    // timer is accepted.
    if (timer != nullptr) timer->stop();
    if (_prompted_excel_install) return;
    // Set before the status check and the dialog, so this object does not prompt a second time,
    // whether the add-in was current, the user chose "Later" or the install failed.
    _prompted_excel_install = true;
    if (server::local_setup::excel_addin_status(_base_path)["current"] == true) return;
    const int answer = alert("Install Excel Add-in",
                             "Tickwell needs to install its Excel add-in manifest before formulas "
                             "like TK.MARKET and TK.ACCOUNT are available.\n\n"
                             "macOS may ask you to allow access to Excel's add-in folder.",
                             "Install", "Later");
    if (answer != 1) return;
    _install_excel_addin_and_alert("Install Excel Add-in");
}

void TickwellMenuBar::_remove_excel_addin() {
    const int answer = alert("Remove Excel Add-in",
                             "Remove the Tickwell add-in manifest from Excel?\n\n"
                             "Restart Excel afterward to unload it.",
                             "Remove", "Cancel");
    // Only an answer of 1 goes on to remove; any other ends here without a further alert.
    if (answer != 1) return;
    std::string message;
    try {
        const Json result = server::local_setup::remove_excel_addin(_base_path);
        // Finding nothing to remove counts as success and only changes the wording.
        message = result["removed"] == true ? "Excel add-in manifest removed."
                                            : "Excel add-in manifest was already absent.";
    } catch (const std::exception&) {
        logger().exception(std::current_exception(), "Could not remove Excel add-in");
        message = "Could not remove Excel add-in:\n" + exception_text(std::current_exception()) +
                  "\n\nSee the log for details.";
    }
    alert("Remove Excel Add-in", message);
}

}  // namespace tickwell::menubar
