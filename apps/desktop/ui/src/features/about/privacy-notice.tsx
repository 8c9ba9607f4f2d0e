// The privacy notice, kept beside the about page rather than in the
// dictionaries: one (heading, paragraph) pair per section and language.

const id: [string, string][] = [
  ["Ringkasnya", "File berpindah langsung dan terenkripsi antara perangkat yang Anda pasangkan, dan tidak disimpan di server. Server tetap memproses sebagian data teknis agar perangkat bisa saling menemukan, seperti dijelaskan di bawah."],
  ["Yang tersimpan di perangkat Anda", "Kunci identitas perangkat, perangkat tepercaya beserta kunci publiknya, pengaturan, riwayat transfer (nama, ukuran, jenis, perangkat lain, waktu, status) dan data sementara untuk melanjutkan transfer tersimpan di perangkat ini sampai Anda menghapusnya. Isi file tidak pernah masuk ke riwayat."],
  ["Yang diproses server signaling", "Selama aplikasi terhubung, server signaling menerima alamat IP, ID perangkat, kunci publik, nama perangkat, jenis, sistem operasi dan ID perangkat yang dipasangkan untuk status online, lalu meneruskan pesan koneksi yang berisi alamat jaringan. Server hanya menyimpan daftar ID perangkat yang dipasangkan (kode acak) agar koneksi cepat pulih. Nama dan isi file tidak pernah sampai ke sana."],
  ["Pemasangan", "Kode enam digit berlaku 5 menit dan hanya sekali pakai. Percobaan dibatasi per alamat IP dengan penghitung yang disimpan di memori sekitar satu menit. Rahasia di dalam QR tidak dikirim ke server."],
  ["Relay TURN", "Bila jalur langsung tidak mungkin, data terenkripsi diteruskan lewat relay dan aplikasi menampilkan \"Lewat relay\". Relay melihat kedua alamat IP dan jumlah data, tetapi tidak bisa membacanya dan tidak menyimpannya. Relay bisa dimatikan di pengaturan."],
  ["Jaringan lokal", "Aplikasi desktop mengumumkan nama perangkat, jenis, sistem operasi dan ID-nya di jaringan lokal agar bisa ditemukan. Mematikan \"Terlihat di jaringan lokal\" menghentikannya."],
  ["Berbagi lewat QR", "Menampilkan QR berbagi membuka halaman web kecil di jaringan lokal yang bisa dibuka siapa pun yang punya alamatnya sampai berbagi dihentikan. Halaman itu memakai HTTP biasa tanpa enkripsi ujung ke ujung seperti transfer antar-aplikasi, dan tidak ada yang lewat internet."],
  ["Versi web", "Di versi web, file yang diterima disimpan di penyimpanan pribadi browser atau di folder yang Anda pilih. Halamannya disajikan server web yang mungkin mencatat alamat IP dan permintaan halaman. Tidak ada iklan maupun pelacak."],
  ["Menghapus data", "Riwayat dihapus dan perangkat dicabut dari dalam aplikasi. Menghapus data situs di browser, atau folder data aplikasi desktop, menghapus sisanya."],
  ["Kontak", "Pertanyaan tentang privasi bisa dikirim ke Orbimsoft lewat halaman kontak di orbimsoft.com."],
];

const en: [string, string][] = [
  ["In short", "Files move directly and encrypted between the devices you paired, and are not stored on a server. Servers still process some technical data so that devices can find each other, as described below."],
  ["Kept on your device", "The device's identity key, the trusted devices with their public keys, the settings, the transfer history (name, size, type, other device, time, status) and temporary data for resuming stay on this device until you delete them. File contents never enter the history."],
  ["Processed by the signaling server", "While the app is connected, the signaling server receives the IP address, device ID, public key, device name, type, operating system and the IDs of the paired devices for the online status, and passes on connection messages that contain network addresses. It keeps only the list of paired device IDs (random codes) so that connections recover quickly. File names and contents never reach it."],
  ["Pairing", "The six-digit code lasts 5 minutes and works once. Attempts are limited per IP address with a counter kept in memory for about a minute. The secret inside the QR is not sent to the server."],
  ["TURN relay", "When a direct path is impossible, encrypted data passes through a relay and the app shows \"Through relay\". The relay sees both IP addresses and the amount of data, but cannot read it and does not store it. You can turn it off in the settings."],
  ["Local network", "The desktop app announces its device name, type, operating system and ID on the local network so that it can be found. Turning off \"Visible on the local network\" stops this."],
  ["Sharing with a QR code", "Showing the share QR opens a small web page on the local network that anyone with the address can open until sharing stops. It uses plain HTTP without the end-to-end encryption of transfers between apps, and nothing goes over the internet."],
  ["Web version", "In the web version, received files sit in the browser's private storage or in a folder you chose, and the page is served by a web server that may log IP addresses and page requests. There are no advertisements or trackers."],
  ["Deleting data", "You clear the history and revoke devices inside the app. Clearing the browser's site data, or the desktop app's data folder, removes the rest."],
  ["Contact", "Questions about privacy can go to Orbimsoft through the contact page at orbimsoft.com."],
];

export const privacySections = { id, en };

export function PrivacyNotice(props: { lang: string }) {
  const sections = props.lang === "en" ? en : id;
  return (
    <div class="mt-4 flex flex-col gap-5">
      {sections.map(([heading, text]) => (
        <section>
          <h3 class="font-bold">{heading}</h3>
          <p class="max-w-[70ch] text-sm text-soft">{text}</p>
        </section>
      ))}
    </div>
  );
}
