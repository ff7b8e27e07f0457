// Catches an error thrown while drawing anything below it and offers a way out: a reload, or a
// sign-out (which clears the session, so that the reload lands on the sign-in screen).
import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { signOutAndReload } from "@/lib/api/account";

function SignOutButton() {
  const [signingOut, setSigningOut] = useState(false);
  return (
    <Button
      variant="outline"
      disabled={signingOut}
      onClick={() => {
        setSigningOut(true);
        void signOutAndReload();
      }}
    >
      Sign out
    </Button>
  );
}

interface Props {
  children: ReactNode;
  fallback?: ReactNode;
}

export class ErrorBoundary extends Component<Props, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[ErrorBoundary] Uncaught error:", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    if (this.props.fallback) return this.props.fallback;
    return (
      <div className="fixed inset-0 flex items-center justify-center bg-background p-6">
        <div className="flex w-full max-w-md flex-col gap-3 rounded-lg border border-border bg-card p-6 text-card-foreground">
          <h1 className="text-lg font-semibold">Something went wrong</h1>
          <p className="text-sm text-muted-foreground">
            The application encountered an unexpected error. Please reload to continue.
          </p>
          <pre className="max-h-32 overflow-auto rounded bg-muted p-2 text-xs">{error.message}</pre>
          <div className="flex gap-2">
            <Button onClick={() => window.location.reload()}>Reload Application</Button>
            <SignOutButton />
          </div>
        </div>
      </div>
    );
  }
}
