import { mount } from 'svelte';
import './styles/global.css';
import App from './App.svelte';
import MiniPlayer from './components/MiniPlayer.svelte';
import { uiStore } from './lib/store.svelte';

uiStore.init().catch((e) => console.error('init', e));

const target = document.getElementById('app')!;
mount(uiStore.mini ? MiniPlayer : App, { target });
