import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { StationPage } from './StationPage.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <StationPage />
  </StrictMode>,
);
