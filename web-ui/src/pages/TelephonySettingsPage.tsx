// Telephony settings (their content comes with the telephony views).
export default function TelephonySettingsPage() {
  return <div data-testid="telephony-settings-page" className="h-full" />;
}
