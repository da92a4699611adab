// The catalogue's content: every id the program looks up exists in English and Russian, in its
// resource and order, with the same variables, and every plural select has its language's forms.
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::i18n {
namespace catalogue_test {

// "core.ftl", in file order.
constexpr std::string_view kCoreIds[] = {
    "core-from-b64-1", "core-no-key-packages-hint-1", "core-check-status-1", "core-check-status-2",
    "core-check-status-3", "core-check-status-4", "core-check-status-5", "core-check-status-6",
    "core-check-status-7", "core-check-status-8", "core-check-status-9", "core-check-status-10",
    "core-check-status-11", "core-check-status-12", "core-check-status-13", "core-send-download-1",
    "core-blob-received-parts-1", "core-media-join-1", "core-report-1", "core-connect-ws-1",
    "core-connect-ws-2", "core-node-home-1", "core-node-address-userinfo", "core-untrusted-certificate",
    "core-body-too-large", "core-proxy-error-page", "core-password-identity-1", "core-finish-connect-1",
    "core-change-password-1", "core-verify-current-secret-1", "core-poll-history-transfer-1",
    "core-import-history-1", "core-send-history-1", "core-claim-device-key-packages-1",
    "core-commit-with-retry-1", "core-revoke-device-1", "core-revoke-device-2", "core-open-link-1",
    "core-open-link-2", "core-start-group-conversation-1", "core-accept-pending-welcomes-1",
    "core-require-own-role-at-least-1", "core-require-own-role-at-least-2", "core-remove-member-1",
    "core-remove-member-2", "core-remove-member-3", "core-remove-unlisted-member-1", "core-create-server-role-1",
    "core-require-own-server-permission-1", "core-require-own-server-permission-2",
    "core-remove-server-member-impl-1", "core-remove-server-member-impl-2",
    "core-remove-server-member-impl-3", "core-set-server-member-role-1", "core-only-other-member-1",
    "core-only-other-member-2", "core-call-answer-1", "core-listen-1", "core-send-file-1",
    "core-fetch-file-1", "core-fetch-file-inner-1", "core-forward-message-1", "core-find-config-1",
    "core-open-input-1", "core-open-output-1", "core-start-capture-1", "core-start-playback-1",
    "core-open-capture-1", "core-log-aec-state-1", "core-log-aec-state-2", "core-encode-1",
    "core-check-capacity-1", "core-wait-peer-connected-1", "core-spawn-room-1", "core-spawn-room-2",
    "core-run-sfu-room-1", "core-run-sfu-room-2", "core-create-offer-1", "core-decode-voice-1",
    "core-decode-voice-2", "core-decode-voice-3", "core-webm-opus-packets-1", "core-webm-opus-packets-2",
    "core-detect-bind-addrs-1", "core-wait-for-1", "core-webrtc-create-offer-1", "core-not-a-link",
    "core-other-node-link", "core-node-invite-logged-in", "core-foreign-node", "core-http-error",
    "core-send-message-not-stored", "core-device-unverified",
    "core-reply-too-large",
};

// "shared.ftl", in file order.
constexpr std::string_view kSharedIds[] = {
    "crypto-blob-new-key-1", "crypto-blob-seal-chunk-1", "crypto-blob-seal-chunk-2",
    "crypto-blob-seal-chunk-3", "crypto-history-transfer-new-transfer-keys-1",
    "crypto-history-transfer-new-transfer-keys-2", "crypto-history-transfer-seal-1",
    "crypto-history-transfer-seal-2", "crypto-history-transfer-open-1",
    "crypto-history-transfer-open-2", "crypto-history-transfer-open-3",
    "crypto-history-transfer-open-4", "crypto-identity-derive-seed-from-password-1",
    "crypto-identity-derive-seed-from-password-2", "crypto-identity-load-or-create-1",
    "crypto-identity-from-mnemonic-1", "crypto-identity-from-mnemonic-2",
    "crypto-identity-from-password-1", "crypto-identity-to-mnemonic-1",
    "crypto-mls-load-or-create-1", "crypto-mls-load-or-create-2", "crypto-mls-load-or-create-3",
    "crypto-mls-recreate-1", "crypto-mls-recreate-2", "crypto-mls-key-package-1",
    "crypto-mls-encode-key-package-1", "crypto-mls-decode-key-package-1",
    "crypto-mls-decode-key-package-2", "crypto-mls-decode-key-package-3",
    "crypto-mls-encode-welcome-1", "crypto-mls-decode-welcome-1", "crypto-mls-decode-welcome-2",
    "crypto-mls-create-group-with-members-1", "crypto-mls-create-group-with-members-2",
    "crypto-mls-create-group-with-members-3", "crypto-mls-create-group-with-members-4",
    "crypto-mls-create-empty-group-1", "crypto-mls-join-group-from-welcome-1",
    "crypto-mls-join-group-from-welcome-2", "crypto-mls-join-group-from-welcome-3",
    "crypto-mls-load-group-1", "crypto-mls-load-group-2", "crypto-mls-export-sframe-key-1",
    "crypto-mls-find-member-leaf-index-1", "crypto-mls-add-members-to-group-1",
    "crypto-mls-add-members-to-group-2", "crypto-mls-add-members-to-group-3",
    "crypto-mls-add-members-to-group-4", "crypto-mls-remove-members-from-group-1",
    "crypto-mls-remove-members-from-group-2", "crypto-mls-remove-members-from-group-3",
    "crypto-mls-encrypt-message-1", "crypto-mls-encrypt-message-2", "crypto-mls-decrypt-message-1",
    "crypto-mls-decrypt-message-2", "crypto-mls-decrypt-message-3", "crypto-mls-decrypt-message-4",
    "crypto-mls-export-group-info-with-tree-1", "crypto-mls-export-group-info-with-tree-2",
    "crypto-mls-group-info-epoch-1", "crypto-mls-group-info-epoch-2", "crypto-mls-external-join-1",
    "crypto-mls-external-join-2", "crypto-mls-external-join-3", "crypto-mls-external-join-4",
    "crypto-mls-external-join-5", "crypto-mls-external-join-6", "crypto-mls-delete-group-1",
    "crypto-mls-process-incoming-1", "crypto-mls-process-incoming-2", "crypto-mls-merge-commit-1",
    "crypto-oprf-new-1", "crypto-oprf-finalize-1", "crypto-oprf-finalize-2", "crypto-sframe-seal-1",
    "crypto-sframe-seal-2", "common-fetch-fetch-preview-1", "common-fetch-get-limited-1",
    "common-fetch-get-limited-2", "common-fetch-get-limited-3", "common-fetch-get-limited-4",
    "common-fetch-get-limited-5", "common-fetch-get-limited-6", "common-fetch-get-limited-7",
    "common-fetch-get-limited-8", "common-fetch-get-limited-9", "common-fetch-pinned-client-1",
    "common-fetch-pinned-client-2", "common-fetch-pinned-client-3", "common-fetch-pinned-client-4",
    "common-fetch-pinned-client-5", "common-fetch-pinned-client-6", "common-username-message-1",
    "common-username-message-2", "common-username-message-3", "common-username-message-4",
    "common-username-message-5", "common-username-message-6", "common-username-hint-1",
    "common-username-display-name-1", "common-username-display-name-2",
};

// "gui.ftl", in file order.
constexpr std::string_view kGuiIds[] = {
    "gui-app-start-voice-playback-1", "gui-app-new-1", "gui-app-role-label-1", "gui-app-role-label-2",
    "gui-app-role-label-3", "gui-app-format-server-permissions-1",
    "gui-app-format-server-permissions-2", "gui-app-format-server-permissions-3",
    "gui-app-format-server-permissions-4", "gui-app-format-server-permissions-5",
    "gui-app-format-server-permissions-6", "gui-app-format-server-permissions-7",
    "gui-app-drain-events-1", "gui-app-drain-events-2", "gui-app-drain-events-3",
    "gui-app-drain-events-4", "gui-app-drain-events-5", "gui-app-drain-events-6",
    "gui-app-drain-events-7", "gui-app-drain-events-8", "gui-app-drain-events-9",
    "gui-app-drain-events-10", "gui-app-drain-events-11", "gui-app-render-login-1",
    "gui-app-render-login-2", "gui-app-render-login-3", "gui-app-render-login-4",
    "gui-app-render-login-5", "gui-app-render-login-6", "gui-app-render-login-7",
    "gui-app-render-login-8", "gui-app-render-login-9", "gui-login-plain-http", "gui-app-render-login-10",
    "gui-app-render-login-11", "gui-app-render-login-12", "gui-app-render-login-13",
    "gui-app-render-login-14", "gui-app-render-login-15", "gui-app-render-login-16",
    "gui-app-render-login-17", "gui-app-render-login-18", "gui-app-render-login-19",
    "gui-app-render-login-20", "gui-app-render-login-21", "gui-app-render-login-22",
    "gui-app-render-login-23", "gui-app-render-login-24", "gui-app-render-login-25",
    "gui-app-render-login-26", "gui-app-render-login-27", "gui-app-render-recovery-phrase-1",
    "gui-app-render-recovery-phrase-2", "gui-app-render-recovery-phrase-3",
    "gui-app-render-recovery-phrase-4", "gui-app-render-recovery-phrase-5",
    "gui-app-handle-dropped-files-1", "gui-app-handle-dropped-files-2", "gui-app-render-chat-1",
    "gui-app-render-chat-2", "gui-app-render-chat-3", "gui-app-render-chat-4", "gui-app-render-chat-5",
    "gui-app-render-chat-6", "gui-app-render-chat-7", "gui-app-render-chat-8", "gui-app-render-chat-9",
    "gui-app-render-chat-10", "gui-app-render-chat-13", "gui-app-render-chat-14",
    "gui-app-render-chat-15", "gui-app-render-chat-16", "gui-app-render-chat-17",
    "gui-app-render-chat-18", "gui-app-render-chat-19", "gui-app-render-chat-20",
    "gui-app-render-chat-21", "gui-app-render-chat-22", "gui-app-render-chat-23",
    "gui-app-render-chat-24", "gui-app-render-chat-25", "gui-app-render-chat-26",
    "gui-app-render-chat-27", "gui-app-render-chat-28", "gui-app-render-chat-29",
    "gui-app-render-chat-30", "gui-app-render-chat-31", "gui-app-render-chat-32",
    "gui-app-render-chat-33", "gui-app-render-chat-34", "gui-app-render-chat-35",
    "gui-app-render-chat-36", "gui-app-render-chat-37", "gui-app-render-chat-38",
    "gui-app-render-chat-39", "gui-app-render-chat-40", "gui-app-render-chat-41",
    "gui-app-render-chat-42", "gui-app-render-chat-43", "gui-app-render-chat-44",
    "gui-app-render-chat-45", "gui-app-render-chat-46", "gui-app-render-chat-47",
    "gui-app-render-chat-48", "gui-app-render-chat-49", "gui-app-render-chat-50",
    "gui-app-render-chat-51", "gui-app-render-chat-52", "gui-app-render-chat-53",
    "gui-app-render-chat-54", "gui-app-render-chat-55", "gui-app-render-chat-56",
    "gui-app-render-chat-57", "gui-app-render-chat-58",
    "gui-app-render-home-sidebar-1", "gui-app-render-home-sidebar-2", "gui-app-render-home-sidebar-3",
    "gui-app-render-home-sidebar-4", "gui-app-render-home-sidebar-5", "gui-app-render-home-sidebar-6",
    "gui-app-render-home-menu-1", "gui-app-render-home-menu-2", "gui-app-render-home-menu-3",
    "gui-app-render-home-menu-4", "gui-app-render-home-menu-5", "gui-app-render-home-menu-6",
    "gui-app-render-home-menu-7", "gui-app-render-home-menu-8", "gui-app-render-home-menu-9",
    "gui-app-render-home-menu-10", "gui-app-render-home-menu-11", "gui-app-render-home-menu-12",
    "gui-app-render-home-menu-13", "gui-app-render-home-menu-14", "gui-app-render-home-menu-15",
    "gui-app-render-new-conversation-form-1", "gui-app-render-new-conversation-form-2",
    "gui-app-render-new-conversation-form-3", "gui-app-render-new-conversation-form-4",
    "gui-app-render-new-conversation-form-5", "gui-new-conversation-missing-names", "gui-app-render-new-conversation-form-6",
    "gui-app-render-new-conversation-form-7", "gui-app-render-new-conversation-form-8",
    "gui-app-render-new-conversation-form-9", "gui-app-render-new-conversation-form-10",
    "gui-app-render-new-conversation-form-11", "gui-app-render-new-conversation-form-12",
    "gui-app-render-new-conversation-form-13", "gui-app-render-new-conversation-form-14",
    "gui-app-conversation-preview-1", "gui-app-rail-item-1", "gui-app-render-rail-1",
    "gui-app-render-rail-2", "gui-app-render-rail-3", "gui-app-render-rail-4",
    "gui-app-render-server-sidebar-1", "gui-app-render-server-sidebar-2",
    "gui-app-render-server-sidebar-3", "gui-app-render-server-sidebar-4",
    "gui-app-render-server-sidebar-5", "gui-app-render-server-sidebar-6",
    "gui-app-render-server-sidebar-7", "gui-app-render-server-sidebar-8",
    "gui-app-render-server-sidebar-9", "gui-app-render-server-sidebar-10",
    "gui-app-render-server-sidebar-11", "gui-app-render-node-admin-1", "gui-app-render-node-admin-2",
    "gui-app-render-node-admin-3", "gui-app-render-node-admin-4", "gui-app-render-node-admin-5",
    "gui-app-render-node-admin-6", "gui-app-render-node-admin-7", "gui-app-render-node-admin-8",
    "gui-app-render-node-admin-9", "gui-app-render-node-admin-10", "gui-app-render-node-admin-11",
    "gui-app-render-node-admin-12", "gui-app-render-node-admin-13", "gui-app-render-node-admin-14",
    "gui-app-render-node-admin-15", "gui-app-render-node-admin-16", "gui-app-render-node-admin-17",
    "gui-app-render-node-admin-18", "gui-app-render-node-admin-19", "gui-app-render-node-admin-20",
    "gui-app-render-node-admin-21", "gui-app-render-node-admin-22", "gui-app-render-node-admin-23",
    "gui-app-render-node-admin-24", "gui-app-render-node-admin-25", "gui-app-render-node-admin-26",
    "gui-app-render-node-admin-27", "gui-app-slow-mode-label-1", "gui-app-render-server-add-window-1",
    "gui-app-render-server-add-window-2", "gui-app-render-server-add-window-3",
    "gui-app-render-server-add-window-4", "gui-app-render-server-add-window-5",
    "gui-app-render-server-add-window-6", "gui-app-render-server-add-window-7",
    "gui-app-render-settings-window-1", "gui-app-render-settings-window-2",
    "gui-app-render-settings-window-3", "gui-app-render-settings-window-4",
    "gui-app-render-settings-window-5", "gui-app-render-settings-window-6",
    "gui-app-render-settings-window-7", "gui-app-render-settings-window-8",
    "gui-app-render-settings-window-9", "gui-app-render-settings-window-10",
    "gui-app-render-settings-window-11", "gui-app-render-settings-window-12",
    "gui-app-render-settings-window-13", "gui-app-render-settings-window-14",
    "gui-app-render-settings-window-15", "gui-app-render-settings-window-16",
    "gui-app-render-settings-window-17", "gui-app-render-settings-window-18",
    "gui-app-render-settings-window-19", "gui-app-render-settings-window-20",
    "gui-app-render-settings-window-21", "gui-app-render-settings-window-22",
    "gui-app-render-settings-window-23", "gui-app-render-settings-window-24",
    "gui-app-render-settings-window-graphite", "gui-app-render-settings-window-slate",
    "gui-app-render-delete-account-section-1", "gui-app-render-delete-account-section-2",
    "gui-app-render-delete-account-section-3", "gui-app-render-delete-account-section-4",
    "gui-app-render-delete-account-section-5", "gui-app-render-delete-account-section-6",
    "gui-app-render-delete-account-section-7", "gui-app-render-delete-account-section-8",
    "gui-app-render-delete-account-section-9", "gui-app-render-password-section-1",
    "gui-app-render-password-section-2", "gui-app-render-password-section-3",
    "gui-app-render-password-section-4", "gui-app-render-password-section-5",
    "gui-app-render-password-section-6", "gui-app-render-password-section-7",
    "gui-app-render-password-section-8", "gui-app-block-button-1", "gui-app-block-button-2",
    "gui-app-render-blocked-section-1", "gui-app-render-blocked-section-2",
    "gui-app-render-history-banners-1", "gui-app-render-history-banners-2",
    "gui-app-render-history-banners-3", "gui-app-render-history-banners-4", "gui-window-close",
    "gui-app-render-history-banners-5", "gui-app-render-devices-section-1",
    "gui-app-render-devices-section-2", "gui-app-render-devices-section-3",
    "gui-app-render-devices-section-4", "gui-app-render-devices-section-5",
    "gui-app-render-devices-section-6", "gui-app-render-devices-section-7",
    "gui-app-render-devices-section-8", "gui-app-render-devices-section-9",
    "gui-app-render-devices-section-10", "gui-app-render-devices-section-11",
    "gui-app-render-devices-section-12", "gui-app-render-devices-section-13",
    "gui-app-render-devices-section-14", "gui-app-render-help-window-1", "gui-app-render-help-window-2",
    "gui-app-render-help-window-3", "gui-app-render-help-window-4", "gui-app-render-help-window-5",
    "gui-app-render-help-window-6", "gui-app-render-help-window-7", "gui-app-render-help-window-8",
    "gui-app-render-help-window-9", "gui-app-render-help-window-10", "gui-app-render-help-window-11",
    "gui-app-render-members-panel-1", "gui-app-render-members-panel-2",
    "gui-app-render-members-panel-3", "gui-app-render-members-panel-4",
    "gui-app-render-members-panel-5", "gui-app-render-members-panel-6",
    "gui-app-render-members-panel-7", "gui-app-render-members-panel-8",
    "gui-app-render-members-panel-9", "gui-app-render-members-panel-10",
    "gui-app-render-members-panel-11", "gui-app-mod-log-line-1", "gui-app-mod-log-line-2",
    "gui-app-mod-log-line-3", "gui-app-mod-log-line-4", "gui-app-mod-log-line-5",
    "gui-app-mod-log-line-6", "gui-app-render-server-members-panel-1",
    "gui-app-render-server-members-panel-2", "gui-app-render-server-members-panel-3",
    "gui-app-render-server-members-panel-4", "gui-app-render-server-members-panel-5",
    "gui-app-render-server-members-panel-6", "gui-app-render-server-members-panel-7",
    "gui-app-render-server-members-panel-8", "gui-app-render-server-members-panel-9",
    "gui-app-render-server-members-panel-10", "gui-app-render-server-members-panel-11",
    "gui-app-render-server-members-panel-12", "gui-app-render-server-members-panel-13",
    "gui-app-render-server-members-panel-14", "gui-app-render-server-members-panel-15",
    "gui-app-render-server-members-panel-16", "gui-app-render-server-members-panel-17",
    "gui-app-render-server-members-panel-18", "gui-app-render-server-members-panel-19",
    "gui-app-render-server-members-panel-20", "gui-app-render-server-members-panel-21",
    "gui-app-render-server-members-panel-22", "gui-app-render-server-members-panel-23",
    "gui-app-render-server-members-panel-24", "gui-app-render-server-members-panel-25",
    "gui-app-render-server-members-panel-26", "gui-app-render-server-members-panel-27",
    "gui-app-render-server-members-panel-28", "gui-app-render-server-members-panel-29",
    "gui-app-render-server-members-panel-30", "gui-app-render-server-members-panel-31",
    "gui-app-render-server-members-panel-32", "gui-app-render-server-members-panel-33",
    "gui-app-render-server-members-panel-34", "gui-app-render-server-members-panel-35",
    "gui-app-render-server-members-panel-36", "gui-app-render-server-members-panel-37",
    "gui-app-render-server-members-panel-38", "gui-app-render-server-members-panel-39",
    "gui-app-render-server-members-panel-40", "gui-app-render-safety-number-popup-1",
    "gui-app-render-safety-number-popup-2", "gui-app-render-safety-number-popup-3",
    "gui-app-render-room-controls-1", "gui-app-render-room-controls-2",
    "gui-app-render-room-controls-3", "gui-app-render-room-controls-4",
    "gui-app-render-room-controls-5", "gui-app-render-room-controls-6",
    "gui-app-render-room-controls-7", "gui-app-render-room-controls-8",
    "gui-app-render-room-controls-9", "gui-app-render-room-strip-1", "gui-app-render-room-strip-2",
    "gui-app-render-room-strip-3", "gui-app-render-invite-link-1", "gui-app-render-invite-link-2",
    "gui-app-export-chat-to-file-1", "gui-app-export-chat-to-file-2", "gui-app-format-file-size-1",
    "gui-app-format-file-size-2", "gui-app-format-file-size-3", "gui-app-file-missing-text-1",
    "gui-app-file-missing-text-2", "gui-app-file-missing-text-3",
    "gui-app-render-message-with-mentions-1", "gui-app-render-message-bubble-1",
    "gui-app-render-message-bubble-2", "gui-app-render-message-bubble-3",
    "gui-app-render-message-bubble-4", "gui-app-render-message-bubble-5",
    "gui-app-render-message-bubble-6", "gui-app-render-message-bubble-7",
    "gui-app-render-message-bubble-8", "gui-app-render-message-bubble-9",
    "gui-app-render-message-bubble-10", "gui-app-render-message-bubble-11",
    "gui-app-render-message-bubble-12", "gui-app-render-bubble-content-1",
    "gui-app-render-bubble-content-2", "gui-app-render-bubble-content-3",
    "gui-app-render-bubble-content-4", "gui-app-render-bubble-content-5",
    "gui-app-render-file-status-1", "gui-app-render-file-status-2", "gui-app-render-file-status-3",
    "gui-app-render-file-status-4", "gui-app-render-file-status-5", "gui-app-render-voice-row-1",
    "gui-app-render-voice-row-2", "gui-app-render-voice-row-3", "gui-app-render-voice-row-4",
    "gui-app-render-bubble-content-6", "gui-app-finish-recording-1",
    "gui-app-render-paste-confirm-1", "gui-app-render-paste-confirm-2",
    "gui-app-render-report-dialog-1", "gui-app-render-report-dialog-2",
    "gui-app-render-report-dialog-3", "gui-app-render-report-dialog-4",
    "gui-app-render-report-dialog-5", "gui-app-render-forward-dialog-1",
    "gui-app-render-forward-dialog-2", "gui-app-render-image-viewer-1", "gui-app-render-image-viewer-2",
    "gui-app-render-image-viewer-3", "gui-app-message-preview-1", "gui-app-message-preview-2",
    "gui-backend-prepare-clipboard-photo-1", "gui-backend-prepare-voice-message-1",
    "gui-media-decode-failed", "gui-media-image-too-large", "gui-backend-open-link-1",
    "gui-backend-open-link-2", "gui-backend-after-block-change-1",
    "gui-backend-handle-fetched-messages-1", "gui-backend-handle-command-1", "gui-backend-sent-callback-1",
    "gui-backend-spawn-backend-1", "gui-backend-spawn-backend-2", "gui-backend-spawn-backend-3",
    "gui-backend-spawn-backend-4", "gui-backend-spawn-backend-5", "gui-backend-spawn-backend-6",
    "gui-backend-spawn-backend-7", "gui-backend-spawn-backend-8", "gui-backend-spawn-backend-9",
    "gui-backend-spawn-backend-10", "gui-backend-spawn-backend-11", "gui-backend-spawn-backend-12",
    "gui-backend-spawn-backend-13", "gui-backend-spawn-backend-14", "gui-backend-spawn-backend-15",
    "gui-backend-spawn-backend-16", "gui-backend-spawn-backend-17", "gui-backend-spawn-backend-18",
    "gui-backend-spawn-backend-19", "gui-backend-spawn-backend-20", "gui-backend-spawn-backend-21",
    "gui-backend-spawn-backend-22", "gui-backend-spawn-backend-23", "gui-backend-spawn-backend-24",
    "gui-backend-spawn-backend-25", "gui-backend-spawn-backend-26", "gui-backend-spawn-backend-27",
    "gui-backend-spawn-backend-28", "gui-backend-spawn-backend-29", "gui-backend-spawn-backend-30",
    "gui-backend-spawn-backend-31", "gui-backend-spawn-backend-32", "gui-backend-spawn-backend-33",
    "gui-backend-spawn-backend-34", "gui-backend-spawn-backend-35", "gui-backend-spawn-backend-36",
    "gui-backend-spawn-backend-37", "gui-backend-spawn-backend-38", "gui-backend-spawn-backend-39",
    "gui-backend-spawn-backend-40", "gui-backend-spawn-backend-41", "gui-backend-spawn-backend-42",
    "gui-backend-spawn-backend-43", "gui-backend-spawn-backend-44", "gui-backend-admin-action-body",
    "gui-chat-style-top-1", "gui-chat-style-top-2", "gui-chat-style-top-3", "gui-chat-style-top-4",
    "gui-chat-style-top-5", "gui-chat-style-top-6", "gui-chat-style-top-7", "gui-chat-style-top-8",
    "gui-chat-style-top-9", "gui-chat-style-top-10", "gui-chat-style-top-11", "gui-chat-style-top-12",
    "gui-chat-style-top-13", "gui-chat-style-top-14", "gui-chat-style-top-15", "gui-chat-style-top-16",
    "gui-chat-style-top-17", "gui-chat-style-top-18", "gui-chat-style-top-19", "gui-chat-style-top-20",
    "gui-chat-style-top-21", "gui-chat-style-top-22", "gui-chat-style-top-23", "gui-chat-style-top-24",
    "gui-chat-style-top-25", "gui-chat-style-top-26", "gui-chat-style-top-27", "gui-chat-style-top-28",
    "gui-chat-style-top-29", "gui-chat-style-top-30", "gui-chat-style-date-chip-1",
    "gui-chat-style-date-chip-2", "gui-install-install-and-launch-1", "gui-install-update-and-launch-1",
    "gui-install-update-no-key", "gui-install-update-unsigned", "gui-install-update-bad-signature",
    "gui-install-update-too-large", "gui-notify-self-test-1", "gui-notify-self-test-2",
    "gui-self-notes-label", "gui-slow-mode-0", "gui-slow-mode-10", "gui-slow-mode-30",
    "gui-slow-mode-60", "gui-slow-mode-300", "gui-slow-mode-900", "gui-slow-mode-3600", "gui-ban-1h",
    "gui-ban-1d", "gui-ban-7d", "gui-ban-forever", "gui-legacy-attachment", "gui-account-key-changed",
    "gui-language", "gui-members-count", "gui-room-hearing", "gui-room-deafened", "gui-room-deafen",
    "gui-room-undeafen", "gui-room-volume", "gui-room-volume-hint", "gui-call-incoming",
    "gui-call-incoming-body", "gui-room-camera", "gui-room-camera-on", "gui-room-camera-off",
    "gui-room-camera-you", "gui-room-camera-error", "gui-server-settings-title",
    "gui-server-settings-tab-members", "gui-server-settings-tab-roles",
    "gui-server-settings-tab-invites", "gui-server-settings-tab-invites-n",
    "gui-server-settings-tab-moderation", "gui-server-settings-tab-moderation-n",
    "gui-server-settings-tab-overview", "gui-server-settings-roles-hint",
    "gui-server-settings-no-permissions", "gui-server-settings-role-name",
    "gui-server-settings-role-rank", "gui-server-settings-role-rank-hint",
    "gui-server-settings-role-permissions", "gui-server-settings-perm-invite",
    "gui-server-settings-perm-kick", "gui-server-settings-perm-channels",
    "gui-server-settings-perm-roles", "gui-server-settings-perm-messages", "gui-server-settings-danger",
    "gui-quality-title", "gui-quality-video", "gui-quality-audio", "gui-quality-low",
    "gui-quality-medium", "gui-quality-high", "gui-quality-hint", "gui-settings-group-profile",
    "gui-settings-group-appearance", "gui-settings-group-av", "gui-settings-group-notifications",
    "gui-settings-group-devices", "gui-settings-group-security", "gui-settings-group-node",
    "gui-settings-app-version", "gui-settings-devices-empty", "gui-video-fullscreen",
    "gui-video-exit-fullscreen", "gui-video-tile-hint", "gui-sticker-preview", "gui-stickers-title",
    "gui-screen-start", "gui-screen-stop", "gui-screen-hint", "gui-screen-error", "gui-report-title",
    "gui-report-hint", "gui-report-copy", "gui-report-copied", "gui-report-app", "gui-report-account",
    "gui-report-time", "gui-report-errors", "gui-report-no-errors", "gui-removed-from-chat",
    "gui-login-feature-e2e", "gui-login-feature-e2e-hint", "gui-login-feature-node",
    "gui-login-feature-node-hint", "gui-login-feature-calls", "gui-login-feature-calls-hint",
    "gui-room-avatar-tile", "gui-voice-pill-on", "gui-voice-pill-off", "gui-voice-pill-on-hint",
    "gui-voice-pill-off-hint", "gui-voice-open-mark", "gui-voice-note-mine-on",
    "gui-voice-note-mine-off", "gui-voice-note-on", "gui-voice-note-off", "gui-voice-mode-toggle",
    "gui-voice-mode-on", "gui-voice-mode-off", "gui-voice-mode-admin", "gui-voice-mode-confirm-title",
    "gui-voice-mode-confirm-text", "gui-voice-mode-confirm-ok", "gui-voice-default-title",
    "gui-voice-default-toggle", "gui-voice-default-hint", "gui-server-voice-default",
    "gui-server-voice-default-hint", "gui-file-dialog-none", "gui-file-saved", "gui-voice-file-read-failed",
    "gui-voice-file-too-large", "gui-outgoing-sending", "gui-outgoing-not-sent", "gui-outgoing-resend",
    "gui-outgoing-delete", "gui-store-write-failed",
};

// "meta.ftl", in file order.
constexpr std::string_view kMetaIds[] = {
    "language-name",
};

// Pairs a resource file with the ids that it must hold. ids is a span over one of the constexpr
// arrays above, which live for the whole program, so nothing is copied and the array's order is
// the order the tests expect.
struct Resource {
  std::string_view file;
  std::span<const std::string_view> ids;
};

// These four resources are checked id by id: order, resolved text, variables and plural forms. The
// other six names in kAllFiles have no list here and are covered by the checks that walk
// kAllFiles: unique ids, equal ids in both languages and the shape of the selects. A new id in one
// of the four files has to be added to its array at the same position, or the comparison of the
// lists fails.
const Resource kResources[] = {
    {"core.ftl", kCoreIds},
    {"shared.ftl", kSharedIds},
    {"gui.ftl", kGuiIds},
    {"meta.ftl", kMetaIds},
};

// Used both as language codes for format_message and as the names of the directories under
// locales, so the two must agree.
constexpr std::string_view kLanguages[] = {"en", "ru"};

// The ten resources of each language; the program loads all of them.
constexpr std::string_view kAllFiles[] = {
    "android-rs.ftl", "android.ftl", "core.ftl",    "gui.ftl",    "meta.ftl",
    "shared.ftl",     "test.ftl",    "web-html.ftl", "web-js.ftl", "web-rs.ftl",
};

// One select expression as selects() finds it in a message body: the variable it switches on and
// the keys of its variants in the order they are written. For a select over $count with the
// variants [one] and *[other] it holds "count", the keys "one" and "other", and "other" as the
// default.
struct Select {
  std::string variable;
  std::vector<std::string> keys;
  // Also contained in keys; stays empty when no variant is marked with "*".
  std::string default_key;
};

// One entry of a resource file. The id is the part before "="; the body is the raw rest, neither
// trimmed nor parsed, so variables() and selects() can search it for Fluent syntax.
struct Message {
  std::string id;
  std::string body;  // value and attribute lines as written
};

// The source files are the very text that the build embeds; reading them here lets the test see
// variables and variant keys, which formatted output hides.
std::filesystem::path locales_dir() {
  // Not __FILE__: a cached build compiles with paths relative to the source tree.
  return std::filesystem::path(RAVIK_SOURCE_DIR) / "src" / "i18n" / "locales";
}

// Reads the whole file in binary mode, so the bytes come through without newline translation. A
// file that cannot be opened gives an empty string and no error, so SetUpTestSuite checks that the
// path exists before it calls this.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The characters of a message id or variable name. The ranges are spelled out, so the result does
// not depend on the C locale, and the bytes of a Russian letter in UTF-8 fall outside them: a name
// that is followed directly by Russian text ends where it should.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Messages in file order: a line starting with an identifier and " =" opens one, indented lines
// continue it; comments and blank lines belong to none.
std::vector<Message> scan_messages(const std::string& text) {
  std::vector<Message> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The test for an empty line comes first, so the later ones have a first character to look at.
    // A skipped blank or comment line does not end the current message: an indented line after it
    // still goes to the same body.
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ' ') {
      // The line break that getline removed is put back and the indentation is kept, since
      // selects() works line by line on this text. An indented line before the first message has
      // nothing to join and is dropped.
      if (!out.empty()) out.back().body += "\n" + line;
      continue;
    }
    // end becomes the length of the identifier at the start of the line. For "language-name =
    // English" it is 13, the "=" is at 14, and the first character after the identifier that is
    // not a blank is at 14 as well, so the line is accepted.
    std::size_t end = 0;
    while (end < line.size() && is_id_char(line[end])) ++end;
    const std::size_t eq = line.find('=', end);
    // Refuses a line that starts with no identifier, has no "=" or has something besides blanks in
    // between. For "foo bar = x" end is 3 and "=" is at 8, but the first non-blank after the
    // identifier is at 4. A line indented with a tab also ends up here, because its first
    // character is neither a blank nor part of a name.
    if (end == 0 || eq == std::string::npos || line.find_first_not_of(' ', end) != eq) {
      ADD_FAILURE() << "not a message line: " << line;
      continue;
    }
    // The body starts right after the "=", so it keeps a blank that follows: "language-name =
    // English" gives " English".
    out.push_back({line.substr(0, end), line.substr(eq + 1)});
  }
  return out;
}

// The body without its string literals ({"..."}), which may hold any character.
std::string without_literals(std::string_view body) {
  // Collects what is left outside the literals. The callers look for "$", "->" and brackets in it,
  // and the same characters inside a literal are plain text that must not be taken for syntax.
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Matches the two characters that open a literal, with no blank between them. At the last
    // character substr returns a single one, which cannot match, so nothing is read past the end.
    if (body.substr(i, 2) == "{\"") {
      // j runs to the closing quote, and a backslash moves it by two so that an escaped quote does
      // not end the literal. In A{" "}B the literal opens at 1, j goes from 3 to the quote at 4, i
      // becomes 5, the closing brace, and the loop's own step goes on with B; the result is AB.
      std::size_t j = i + 2;
      while (j < body.size() && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
      i = j + 1;  // the closing brace
      continue;
    }
    out += body[i];
  }
  return out;
}

// The names that follow a "$" outside literals, without the "$". Being a set, it drops repeats and
// order, so two translations compare equal when they use the same variables in different places or
// a different number of times. The variable of a select counts as well.
std::set<std::string> variables(std::string_view body) {
  const std::string code = without_literals(body);
  std::set<std::string> out;
  for (std::size_t i = code.find('$'); i != std::string::npos; i = code.find('$', i + 1)) {
    std::size_t end = i + 1;
    while (end < code.size() && is_id_char(code[end])) ++end;
    out.insert(code.substr(i + 1, end - i - 1));
  }
  return out;
}

// Each "{ $var ->" with the keys of its variants; the variant marked "*" is the default.
std::vector<Select> selects(std::string_view body) {
  // Literals are removed before the text is split into lines, so an arrow or a bracket that is
  // part of the shown text opens no select and adds no key.
  const std::string code = without_literals(body);
  std::vector<Select> out;
  std::istringstream lines(code);
  std::string line;
  // The select whose variants are being read, or null between selects. It points into out, whose
  // elements may move on push_back, so it must be set again right after one, as is done below.
  Select* open = nullptr;
  while (std::getline(lines, line)) {
    const std::size_t arrow = line.find("->");
    if (arrow != std::string::npos) {
      // Searches backwards from the arrow, so it finds the variable nearest to it even if text
      // before the select has other variables. In "{ $count ->" the "$" is at 2 and the arrow at
      // 9, so 6 characters are taken, "count " with its blank.
      const std::size_t dollar = line.rfind('$', arrow);
      std::string name =
          dollar == std::string::npos ? "" : line.substr(dollar + 1, arrow - dollar - 1);
      // Cuts the blanks at the end: "count " has its last other character at 4 and is erased from
      // 5. If no "$" was found the name is empty, find_last_not_of gives npos, and npos + 1 is 0,
      // so the erase still starts within the string.
      name.erase(name.find_last_not_of(' ') + 1);
      out.push_back({name, {}, {}});
      open = &out.back();
      continue;
    }
    if (open == nullptr) continue;
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    // A brace closes the select when it is the first thing on its line; one within a variant's
    // text, as in "{$count} members", does not.
    if (line[first] == '}') {
      open = nullptr;
      continue;
    }
    const bool is_default = line[first] == '*';
    const std::size_t open_bracket = line.find('[', first);
    const std::size_t close_bracket = line.find(']', first);
    // The bracket must be the first thing on the line, or directly follow the "*"; otherwise the
    // line continues a variant's text and a bracket in it is no key. For "  *[other] {$count}
    // members" first is 2, the brackets are at 3 and 9, and the key is the 5 characters from 4,
    // "other".
    if (open_bracket != first + (is_default ? 1 : 0) || close_bracket == std::string::npos) {
      continue;
    }
    std::string key = line.substr(open_bracket + 1, close_bracket - open_bracket - 1);
    // Copied before the move on the next line, after which the content of key can no longer be
    // relied on.
    if (is_default) open->default_key = key;
    open->keys.push_back(std::move(key));
  }
  return out;
}

// Fixture that scans the resource files of both languages once for the suite and lends them to its
// tests. SetUpTestSuite fills files_ before the first test and TearDownTestSuite frees it after
// the last; the tests in between read it through messages() and message() and do not change it.
// format_message, by contrast, works on the built-in data, so a test that uses both compares the
// source text with what the program gives.
class Catalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new std::map<std::string, std::vector<Message>>;
    for (const auto lang : kLanguages) {
      for (const auto file : kAllFiles) {
        const auto path = locales_dir() / std::string(lang) / std::string(file);
        // A failed ASSERT returns from this function at the first missing file. That file and the
        // ones after it are then absent from the map, and a test that asks for one gets an
        // exception from at() instead of an empty list that might pass.
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        (*files_)[key(lang, file)] = scan_messages(read_file(path));
      }
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  // Builds the map key, for example "ru/gui.ftl". The same text serves in failure messages, so it
  // names the file as it lies under locales.
  static std::string key(std::string_view lang, std::string_view file) {
    return std::string(lang) + "/" + std::string(file);
  }
  // Returns a reference into the map, which stays valid until TearDownTestSuite. at() throws for a
  // language or file that was not loaded and, unlike operator[], does not insert an empty entry.
  static const std::vector<Message>& messages(std::string_view lang, std::string_view file) {
    return files_->at(key(lang, file));
  }
  static const Message& message(std::string_view lang, std::string_view file,
                                std::string_view id) {
    const auto& list = messages(lang, file);
    // id is compared with the id member of the messages in file order, so the first of two equal
    // ids would be found; the uniqueness test reports such a pair.
    const auto it = std::ranges::find(list, id, &Message::id);
    // The return type is a reference, so there is no value for "not found". The exception ends the
    // calling test and its text names language, file and id, for example "ru/gui.ftl: no
    // gui-language".
    if (it == list.end()) throw std::out_of_range(key(lang, file) + ": no " + std::string(id));
    return *it;
  }

  // inline lets the member be defined in the class itself. It is static because SetUpTestSuite
  // runs without a fixture object and each test gets a new one.
  static inline std::map<std::string, std::vector<Message>>* files_ = nullptr;
};

TEST_F(Catalogue, EachResourceHoldsItsIdsInOrderInBothLanguages) {
  for (const auto lang : kLanguages) {
    for (const auto& res : kResources) {
      std::vector<std::string> got;
      for (const auto& m : messages(lang, res.file)) got.push_back(m.id);
      // The span of views is turned into strings, so that both sides have the same type and one
      // comparison catches a missing id, an extra one and two that are swapped.
      const std::vector<std::string> want(res.ids.begin(), res.ids.end());
      EXPECT_EQ(got, want) << key(lang, res.file);
    }
  }
}

TEST_F(Catalogue, IdsAreUniqueAcrossTheTenResourcesOfALanguage) {
  for (const auto lang : kLanguages) {
    // Maps an id to the file where it was first seen. It starts anew for the other language,
    // because the same ids must occur there too.
    std::map<std::string, std::string> seen;
    for (const auto file : kAllFiles) {
      for (const auto& m : messages(lang, file)) {
        // emplace leaves an existing entry as it is and returns false in fresh. it->second is then
        // still the first file, so the message names both places; an id that is repeated within
        // one file shows that file twice.
        const auto [it, fresh] = seen.emplace(m.id, std::string(file));
        EXPECT_TRUE(fresh) << lang << ": " << m.id << " in " << it->second << " and " << file;
      }
    }
  }
}

TEST_F(Catalogue, BothLanguagesHoldTheSameIdsInEveryResource) {
  for (const auto file : kAllFiles) {
    // Vectors keep the order, so the two languages must list their ids in the same sequence and
    // not just hold the same set. For the six resources without an id list this is what ties one
    // language to the other.
    std::vector<std::string> en;
    std::vector<std::string> ru;
    for (const auto& m : messages("en", file)) en.push_back(m.id);
    for (const auto& m : messages("ru", file)) ru.push_back(m.id);
    EXPECT_EQ(en, ru) << file;
  }
}

TEST_F(Catalogue, EveryLookedUpIdResolvesToATextInBothLanguages) {
  for (const auto& res : kResources) {
    for (const auto id : res.ids) {
      for (const auto lang : kLanguages) {
        // No arguments are passed, so a message with variables shows them as a fallback such as
        // {$count}. That is enough here: the text just has to exist.
        const std::string text = format_message(lang, id);
        EXPECT_FALSE(text.empty()) << lang << " " << id;
        // A lookup that fails gives back the id, and so does a message that has attributes but no
        // value, so equality means that there is no text to show.
        EXPECT_NE(text, id) << lang << " " << id;
      }
    }
  }
}

TEST_F(Catalogue, EnglishAndRussianUseTheSameVariables) {
  for (const auto& res : kResources) {
    for (const auto id : res.ids) {
      // Compares the sets of both bodies, so word order may differ between the languages. If one
      // side had {$name} and the other a misspelt one, a caller that passes name would leave the
      // fallback text in one language.
      EXPECT_EQ(variables(message("en", res.file, id).body),
                variables(message("ru", res.file, id).body))
          << id;
    }
  }
}

// Every variable the text names reaches the output when the caller passes it: a misspelt
// placeable or a broken literal would swallow it.
TEST_F(Catalogue, EveryVariableIsFormattedInBothLanguages) {
  // Counts pairs of message and language, so one message with variables in both languages adds 2.
  // The check at the end keeps the test from passing when the scan finds no variables at all.
  std::size_t with_variables = 0;
  for (const auto& res : kResources) {
    for (const auto id : res.ids) {
      for (const auto lang : kLanguages) {
        const Message& m = message(lang, res.file, id);
        std::set<std::string> selectors;
        // Variables that drive a select are kept apart, because they need a number as their value
        // while the rest take a text.
        for (const auto& s : selects(m.body)) selectors.insert(s.variable);
        const std::set<std::string> names = variables(m.body);
        if (names.empty()) continue;
        ++with_variables;
        std::vector<MessageArg> args;
        for (const auto& name : names) {
          if (selectors.contains(name)) {
            // A text would match no plural key and fall to the default variant. The double 7.0 is
            // printed as "7" and selects "other" in English and "many" in Russian.
            args.push_back({name, 7.0});
          } else {
            // The name in angle brackets marks the value, so that it can be told from the
            // message's own words and from the other arguments: a variable called name is passed
            // as "<name>".
            args.push_back({name, "<" + name + ">"});
          }
        }
        const std::string text = format_message(lang, id, args);
        for (const auto& name : names) {
          // Follows the same choice as the arguments above, so the number is searched for as "7"
          // and a text with its brackets. This also demands that the variant chosen for 7 prints
          // its number.
          const std::string shown = selectors.contains(name) ? "7" : "<" + name + ">";
          EXPECT_NE(text.find(shown), std::string::npos) << lang << " " << id << ": " << text;
        }
      }
    }
  }
  EXPECT_GT(with_variables, 100u);
}

TEST_F(Catalogue, NumericSelectsHaveTheFormsTheirLanguageNeeds) {
  // What a select must offer in one language: the keys it may not lack and the key that has to be
  // marked as the default. English has two forms, for 1 and for the rest; Russian has three, as in
  // 1 участник, 3 участника and 5 участников.
  struct Rule {
    std::string_view lang;
    std::set<std::string> categories;
    std::string_view default_key;
  };
  const Rule rules[] = {
      {"en", {"one", "other"}, "other"},
      {"ru", {"few", "many", "one"}, "many"},
  };
  std::size_t found = 0;
  for (const auto& rule : rules) {
    for (const auto file : kAllFiles) {
      for (const auto& m : messages(rule.lang, file)) {
        // The rule applies to any select found in the files, without a look at its variable, so a
        // select that switches on something other than a number would need these keys too.
        for (const auto& s : selects(m.body)) {
          ++found;
          // includes needs both ranges sorted, which the order of std::set provides; the keys in
          // the file may stand in another order.
          const std::set<std::string> keys(s.keys.begin(), s.keys.end());
          EXPECT_TRUE(std::ranges::includes(keys, rule.categories))
              << rule.lang << "/" << file << " " << m.id;
          // The default variant also serves when the argument is missing or is a text, so the test
          // fixes which form that is: "other" in English and "many" in Russian.
          EXPECT_EQ(s.default_key, rule.default_key) << rule.lang << "/" << file << " " << m.id;
        }
      }
    }
  }
  // gui-members-count and test-messages in each language at least.
  EXPECT_GE(found, 4u);
}

TEST_F(Catalogue, PluralFormsDifferForEachCategory) {
  struct Case {
    std::string_view lang;
    std::vector<double> counts;  // one per plural category of the language
  };
  const Case cases[] = {{"en", {1, 5}}, {"ru", {1, 3, 5}}};
  for (const auto& res : kResources) {
    for (const auto id : res.ids) {
      for (const auto& c : cases) {
        const auto found = selects(message(c.lang, res.file, id).body);
        if (found.empty()) continue;
        std::set<std::string> outputs;
        for (const double n : c.counts) {
          // The number goes to the variable of the first select, under the name that was read from
          // the file, so the test needs no list of argument names.
          const MessageArg args[] = {{found.front().variable, n}};
          outputs.insert(format_message(c.lang, id, args));
        }
        // A set keeps equal texts once, so its size reaches the number of counts just when no two
        // outputs are the same: Russian needs 3, English 2.
        EXPECT_EQ(outputs.size(), c.counts.size()) << c.lang << " " << id;
      }
    }
  }
  const MessageArg one[] = {{"count", 1.0}};
  const MessageArg few[] = {{"count", 3.0}};
  const MessageArg many[] = {{"count", 5.0}};
  // Spelled-out texts fix the word forms themselves for 1, 3 and 5, which a mere comparison of
  // outputs with one another cannot do.
  EXPECT_EQ(format_message("en", "gui-members-count", one), "1 member");
  EXPECT_EQ(format_message("en", "gui-members-count", many), "5 members");
  EXPECT_EQ(format_message("ru", "gui-members-count", one), "1 участник");
  EXPECT_EQ(format_message("ru", "gui-members-count", few), "3 участника");
  EXPECT_EQ(format_message("ru", "gui-members-count", many), "5 участников");
}

// Texts that begin or end with a blank, begin with a bracket or span two lines keep exactly
// that shape after formatting.
TEST_F(Catalogue, EscapedBlanksBracketsAndLineBreaksSurviveFormatting) {
  // Fluent drops blanks at the ends of a value, so a text such as "You: " or " (default)" has to
  // be written with its outer blank in a literal. The views in want keep that blank, and the
  // comparison is exact.
  struct Case {
    std::string_view lang;
    std::string_view id;
    std::string_view want;
  };
  const Case cases[] = {
      {"en", "gui-app-conversation-preview-1", "You: "},
      {"ru", "gui-app-conversation-preview-1", "Вы: "},
      {"en", "gui-app-render-message-bubble-2", "edited "},
      {"en", "gui-app-render-node-admin-5", " · TURN responds"},
      {"en", "gui-app-render-server-members-panel-34", " (default)"},
      {"en", "gui-app-export-chat-to-file-1", "[photo]"},
      {"ru", "gui-app-export-chat-to-file-1", "[фото]"},
      {"en", "language-name", "English"},
      {"ru", "language-name", "Русский"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_message(c.lang, c.id), c.want) << c.id;

  // The two values land on different lines of one text. The expected result has a single line
  // break and no indentation before "created", although continuation lines are indented in the
  // file.
  const MessageArg args[] = {{"id", std::string("ab12")},
                             {"short_date_time", std::string("today")}};
  EXPECT_EQ(format_message("en", "gui-app-render-server-members-panel-15", args),
            "ab12\ncreated today");
  const MessageArg file[] = {{"name", std::string("a.txt")}};
  EXPECT_EQ(format_message("en", "gui-app-export-chat-to-file-2", file), "[file: a.txt]");
}

}  // namespace catalogue_test
}  // namespace ravik::i18n
