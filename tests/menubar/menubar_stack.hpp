#pragma once

#include "common/clock.hpp"
#include "menubar/menubar.hpp"
#include "server/tickwell_server.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_folder.hpp"
#include "ui/headless_backend.hpp"
#include "ui/headless_driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace tickwell::menubar {

// The menu bar over a scripted provider and a real server, shown by a headless backend and
// driven from the test. HOME is a new empty folder; the resource folder holds the add-in's page.
class MenuBarStack : public ::testing::Test {
protected:
    MenuBarStack() {
        ::setenv("HOME", home_.path().c_str(), 1);
        bundle_.write("excel-addin/index.html", "<html></html>");
    }

    // Builds the server, whose clock is `server_clock`, and the menu bar with `options` and
    // the headless backend.
    void build_stack(TickwellMenuBar::Options options, std::shared_ptr<const Clock> server_clock) {
        server_ = std::make_unique<server::TickwellServer>(
            provider_, server::TickwellServer::Options{bundle_.path(), std::move(server_clock)});
        backend_ = std::make_shared<ui::HeadlessBackend>();
        options.backend = backend_;
        menubar_ = std::make_unique<TickwellMenuBar>(provider_, *server_, bundle_.path(),
                                                     std::move(options));
        driver_ = std::make_unique<ui::HeadlessDriver>(*menubar_, *backend_);
    }

    testing::TempFolder home_;
    testing::TempFolder bundle_;
    testing::FakeProvider provider_;
    std::unique_ptr<server::TickwellServer> server_;
    std::shared_ptr<ui::HeadlessBackend> backend_;
    std::unique_ptr<TickwellMenuBar> menubar_;
    std::unique_ptr<ui::HeadlessDriver> driver_;
};

}  // namespace tickwell::menubar
