import "./globals.css";

export const metadata = {
  title: "{project_title}",
};

export default function RootLayout({ children }) {
  return (
    <html lang="en">
      <body>{children}</body>
    </html>
  );
}
