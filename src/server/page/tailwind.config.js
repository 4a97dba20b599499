// Styles of the settings page, generated at build time: only the classes the page uses.
const path = require('path');

module.exports = {
  content: [path.join(__dirname, 'index.html'), path.join(__dirname, '*.js')],
  darkMode: 'class',
  theme: {
    extend: {
      colors: {
        wiki: {
          bg: '#101418',
          surface: '#1b2024',
          border: '#2e3a42',
          'border-active': '#5a9ecf',
          text: '#c8ccd1',
          'text-muted': '#8899a6',
          heading: '#e3e8ed',
          link: '#6b9fce',
          'link-hover': '#8bb8e0',
        },
      },
      fontFamily: {
        wiki: ['"Linux Libertine"', 'Georgia', 'Times', 'serif'],
      },
    },
  },
  plugins: [],
};
