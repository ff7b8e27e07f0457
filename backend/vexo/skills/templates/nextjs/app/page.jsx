export default function Home() {
  return (
    <main className="min-h-screen flex items-center justify-center bg-gray-50">
      <div className="text-center">
        <h1 className="text-4xl font-bold text-gray-900">{"{project_title}"}</h1>
        <p className="mt-4 text-lg text-gray-600">Edit app/page.jsx to get started.</p>
      </div>
    </main>
  );
}
