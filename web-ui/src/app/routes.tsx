// The route table: the page is chosen by the path; every redirect replaces the history entry.
import { lazy, Suspense } from "react";
import { Navigate, Route, Routes } from "react-router";

const PhonePage = lazy(() => import("@/pages/PhonePage"));
const PhoneAdminPage = lazy(() => import("@/pages/PhoneAdminPage"));
const SettingsLayout = lazy(() => import("@/pages/SettingsLayout"));
const TelephonySettingsPage = lazy(() => import("@/pages/TelephonySettingsPage"));

export function AppRoutes() {
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route path="/" element={<Navigate to="/phone" replace />} />
        <Route path="/phone" element={<PhonePage />} />
        <Route path="/phone/history" element={<PhonePage />} />
        <Route path="/phone/admin" element={<PhoneAdminPage />} />
        <Route path="/phone/admin/:teamId" element={<PhoneAdminPage />} />
        <Route path="/agents" element={<Navigate to="/phone/admin" replace />} />
        <Route path="/settings" element={<SettingsLayout />}>
          <Route index element={<Navigate to="/settings/telephony" replace />} />
          <Route path="telephony" element={<TelephonySettingsPage />} />
          <Route path="*" element={<Navigate to="/settings/telephony" replace />} />
        </Route>
        <Route path="*" element={<Navigate to="/phone" replace />} />
      </Routes>
    </Suspense>
  );
}
