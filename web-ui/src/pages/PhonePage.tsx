// The phone console and the call history (their content comes with the recording views).
export default function PhonePage() {
  return <div data-testid="phone-page" className="h-full" />;
}
