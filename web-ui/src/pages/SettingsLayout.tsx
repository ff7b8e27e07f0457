// The settings area: its pages below.
import { Outlet } from "react-router";

export default function SettingsLayout() {
  return (
    <div data-testid="settings-layout" className="h-full">
      <Outlet />
    </div>
  );
}
