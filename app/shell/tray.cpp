// The tray icon through Ayatana AppIndicator. The indicator host shows the menu on a click itself
// and reports no icon clicks, so only menu items reach the handlers here.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/shell/facilities.h"
#include "app/shell/single_instance.h"
#include "base/files.h"

namespace app::shell {
namespace {

// The indicator host is another process, which reads the icon from a file: the program's own icon
// (its largest image) is written to the instance's private folder, and its full path is the name.
constexpr std::string_view tray_icon_file = "tray-icon.png";
constexpr std::string_view stock_icon_name = "application-x-executable";

class IndicatorTray final : public Tray {
public:
    explicit IndicatorTray(const AppConfig& config) : m_identifier(config.identifier) {
        if (config.window_icons.empty()) return;
        const std::filesystem::path file = instance_folder(m_identifier) / tray_icon_file;
        const std::filesystem::path temporary = base::atomic_temporary_path(file);
        if (base::write_file_atomically(temporary, config.window_icons.back(), file)) {
            m_icon = file.string();
        } else {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);  // the stock icon stands in
        }
    }
    ~IndicatorTray() override {
        if (m_indicator) g_object_unref(m_indicator);
    }

    base::Result<void> build(TraySpec spec) override {
        m_spec = std::move(spec);
        GtkWidget* menu = gtk_menu_new();
        if (!menu) return base::fail("Could not create the tray menu.");
        for (const TrayMenuItem& item : m_spec.items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            if (!entry) return base::fail("Could not create the tray menu item " + item.id + ".");
            g_object_set_data_full(G_OBJECT(entry), "brindlemoor-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        m_indicator = app_indicator_new(m_identifier.c_str(), m_icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!m_indicator) return base::fail("Could not create the tray icon.");
        app_indicator_set_title(m_indicator, m_spec.tooltip.c_str());
        app_indicator_set_menu(m_indicator, GTK_MENU(menu));
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
        return base::ok();
    }

private:
    static void on_activate(GtkMenuItem* item, gpointer data) noexcept {
        try {
            auto* self = static_cast<IndicatorTray*>(data);
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brindlemoor-id"));
            if (id && self->m_spec.on_menu_event) self->m_spec.on_menu_event(id);
        } catch (...) {
        }
    }

    std::string m_identifier;
    std::string m_icon{stock_icon_name};  // the icon file's path, or the stock icon's name
    TraySpec m_spec;
    AppIndicator* m_indicator = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_indicator_tray(const AppConfig& config) { return std::make_unique<IndicatorTray>(config); }

}  // namespace app::shell
